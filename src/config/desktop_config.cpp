/*
 * Converts the settings record to and from its file text through the shared JSON record encoder
 * and decoder.
 */
#include "config/desktop_config.hpp"

namespace qz::config {

std::string to_file_text(const DesktopConfig& config) {
    return json::encode(config).dump(2);
}

json::Decoded<DesktopConfig> from_file_text(std::string_view text) {
    return json::decode_text<DesktopConfig>(text);
}

}  // namespace qz::config
