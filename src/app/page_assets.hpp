// The embedded page: its files, brotli-compressed, and how a request path
// finds one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace qz::app {

struct PageAsset {
    std::string_view path;  // "index.html", "assets/index-….js"
    std::span<const unsigned char> compressed;
    std::size_t size;  // uncompressed
};

// The files of the built page, compiled into the program.
[[nodiscard]] std::span<const PageAsset> embedded_page();

struct ServedAsset {
    std::string content_type;
    std::string body;
};

// "text/html", "text/javascript", … chosen by the name's extension.
[[nodiscard]] std::string content_type_for(std::string_view name);

// Serves a request path: a trailing "/" is dropped, the path is
// percent-decoded, "" means index.html, and a missing name falls back to
// name.html, name/index.html and index.html, noting the first fallback on
// `diagnostics`. Nothing when none of them exists or the data is damaged.
[[nodiscard]] std::optional<ServedAsset> serve_asset(std::span<const PageAsset> assets,
                                                     std::string_view request_path,
                                                     std::ostream& diagnostics);

}  // namespace qz::app
