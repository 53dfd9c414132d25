// The DICOM toolkit's one-time set-up: its codecs, and its error log turned
// into texts a failure can carry instead of lines on standard error.
#pragma once

#include <string>

namespace qz::dicom {

// Registers the decoders and encoders; safe to call from any thread, often.
void setup_dcmtk();

// The first error the toolkit logged on this thread since the last call
// (empty when none), and forgets it.
[[nodiscard]] std::string take_dcmtk_error();

}  // namespace qz::dicom
