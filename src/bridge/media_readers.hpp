// The DICOM readers the media commands of files/ are given.
#pragma once

#include "files/dicom_readers.hpp"

namespace qz::bridge {

// dicom/'s DICOMDIR reader and header facts.
[[nodiscard]] const files::DicomReaders& media_readers();

}  // namespace qz::bridge
