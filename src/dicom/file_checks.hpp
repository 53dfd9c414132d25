// Checks on what a file claims, made before any byte of it goes out: UIDs
// the wire can carry, and a decoded image its own bytes can justify.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

class DcmDataset;

namespace qz::dicom {

// Why `uid` cannot go out as a UID, in words for the user, or nothing when
// it can: 1 to 64 characters, digits and dots only, no empty component. A
// component with a leading zero, which the standard forbids too, passes:
// files of older devices carry them, and nodes store them like any other
// (a longer UID makes them abort, the others they store but cannot match).
[[nodiscard]] std::optional<std::string> uid_problem(std::string_view uid);

// `uid` as a message shows it: at most 80 characters, anything but
// printable ASCII written as \xNN.
[[nodiscard]] std::string shown_uid(std::string_view uid);

// The most bytes a data set's pixel data may be decoded to in memory,
// however well its compressed bytes justify more.
inline constexpr std::uint64_t kMaxDecodedBytes = std::uint64_t{1} << 30;

// Whether the decoded image the header of `data` claims (Rows x Columns x
// Samples per Pixel x Bits Allocated x Number of Frames) is one its
// encapsulated pixel data can plausibly hold, and within kMaxDecodedBytes;
// checked before any decoder reserves memory for it. A data set without
// encapsulated pixel data passes. `limit` replaces kMaxDecodedBytes where
// the image is decoded to disk frame by frame.
[[nodiscard]] std::expected<void, std::string> check_decoded_size(DcmDataset& data,
                                                                 std::uint64_t limit = kMaxDecodedBytes);

}  // namespace qz::dicom
