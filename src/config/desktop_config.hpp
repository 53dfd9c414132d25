// The settings record and its file format.
#pragma once

#include "common/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qz::config {

// Every field is optional: absent and null both mean "not set". The page
// gives the meaning and the defaults; the native side checks JSON types only.
struct DesktopConfig {
    std::optional<std::string> backendUrl;
    std::optional<std::string> backendToken;
    std::optional<std::string> downloadDir;
    std::optional<std::string> importMode;
    std::optional<std::string> localAet;
    std::optional<std::string> dicomAet;
    std::optional<std::string> dicomHost;
    std::optional<std::uint16_t> dicomPort;
    std::optional<std::string> tmpDir;
    std::optional<std::string> historyDir;
    std::optional<std::uint32_t> historyDays;
    std::optional<std::string> errorDir;
    std::optional<std::uint32_t> errorDays;

    bool operator==(const DesktopConfig&) const = default;
};

// The file's text: all 13 keys in field order, two-space indent, unset fields
// as null, "/" and non-ASCII characters as they are, no final newline.
[[nodiscard]] std::string to_file_text(const DesktopConfig& config);

// Any valid JSON object; unknown keys are ignored, missing keys are unset.
[[nodiscard]] json::Decoded<DesktopConfig> from_file_text(std::string_view text);

}  // namespace qz::config

template <>
struct qz::json::RecordTraits<qz::config::DesktopConfig> {
    using C = qz::config::DesktopConfig;
    static constexpr std::string_view name = "DesktopConfig";
    static constexpr auto fields = std::tuple{
        field("backendUrl", &C::backendUrl),   field("backendToken", &C::backendToken),
        field("downloadDir", &C::downloadDir), field("importMode", &C::importMode),
        field("localAet", &C::localAet),       field("dicomAet", &C::dicomAet),
        field("dicomHost", &C::dicomHost),     field("dicomPort", &C::dicomPort),
        field("tmpDir", &C::tmpDir),           field("historyDir", &C::historyDir),
        field("historyDays", &C::historyDays), field("errorDir", &C::errorDir),
        field("errorDays", &C::errorDays),
    };
};
