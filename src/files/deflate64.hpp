// An inflater for Deflate64 ("enhanced deflate", ZIP method 9), which no
// packaged library reads. Streams: input is pulled, output pushed in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>

namespace qz::files {

// Fills `buffer` and returns how many bytes it holds; 0 at the end of input.
using ReadFn = std::function<std::expected<std::size_t, std::string>(std::span<std::uint8_t> buffer)>;
// Takes the next piece of output.
using WriteFn = std::function<std::expected<void, std::string>(std::span<const std::uint8_t> data)>;

// Decodes one Deflate64 stream. Failures name the problem ("invalid distance
// too far back", "unexpected end of data", …).
[[nodiscard]] std::expected<void, std::string> inflate64(const ReadFn& read, const WriteFn& write);

}  // namespace qz::files
