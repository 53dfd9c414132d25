/*
 * Turns a request path into one of the embedded page files and its decompressed body. serve_asset
 * drops one trailing slash, percent-decodes, finds the name by linear search with fallbacks, then
 * brotli-decodes into exactly the recorded size. content_type_for picks the media type from the
 * last extension.
 */
#include "app/page_assets.hpp"

#include "common/utf8.hpp"

#include <brotli/decode.h>

namespace qz::app {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Only a '%' with two characters after it is decoded, and only if both are hex digits;
        // "%4" at the end or "%zz" is kept as it is.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // Example: "%2F" gives 2*16 + 15 = 47, which is '/'.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    // Decoded bytes need not be UTF-8, so they are converted lossily before the name lookup.
    return common::to_utf8_lossy(out);
}

const PageAsset* find(std::span<const PageAsset> assets, std::string_view name) {
    for (const auto& a : assets) {
        if (a.path == name) return &a;
    }
    return nullptr;
}

std::optional<std::string> decompress(const PageAsset& asset) {
    std::string body(asset.size, '\0');
    std::size_t decoded = body.size();
    // `decoded` goes in as the buffer size and comes out as the bytes written; any other count
    // than `asset.size` counts as damaged data.
    if (BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(body.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != asset.size) {
        return std::nullopt;
    }
    return body;
}

}  // namespace

std::string content_type_for(std::string_view name) {
    const auto dot = name.rfind('.');
    // A name with no dot has an empty extension and gets application/octet-stream; "app.min.js"
    // yields "js".
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (ext == "html" || ext == "htm") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "json") return "application/json";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "png") return "image/png";
    if (ext == "ico") return "image/x-icon";
    if (ext == "woff2") return "font/woff2";
    return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(std::span<const PageAsset> assets, std::string_view request_path,
                                       std::ostream& diagnostics) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = percent_decode(request_path);
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.empty()) path = "index.html";

    const PageAsset* asset = find(assets, path);
    if (!asset) {
        diagnostics << "Asset `" << path << "` not found; fallback to " << path << ".html\n";
        // Example: "about" is tried as "about.html", then "about/index.html", then "index.html".
        for (const std::string& candidate : {path + ".html", path + "/index.html", std::string("index.html")}) {
            if ((asset = find(assets, candidate))) break;
        }
    }
    if (!asset) return std::nullopt;
    auto body = decompress(*asset);
    if (!body) return std::nullopt;
    return ServedAsset{content_type_for(asset->path), std::move(*body)};
}

}  // namespace qz::app
