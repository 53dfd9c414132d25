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
    std::optional<std::string> backend_url;
    std::optional<std::string> backend_token;
    std::optional<std::string> download_dir;
    std::optional<std::string> import_mode;
    std::optional<std::string> local_aet;
    std::optional<std::string> dicom_aet;
    std::optional<std::string> dicom_host;
    std::optional<std::uint16_t> dicom_port;
    std::optional<std::string> tmp_dir;
    std::optional<std::string> history_dir;
    std::optional<std::uint32_t> history_days;
    std::optional<std::string> error_dir;
    std::optional<std::uint32_t> error_days;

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
        field("backendUrl", &C::backend_url),   field("backendToken", &C::backend_token),
        field("downloadDir", &C::download_dir), field("importMode", &C::import_mode),
        field("localAet", &C::local_aet),       field("dicomAet", &C::dicom_aet),
        field("dicomHost", &C::dicom_host),     field("dicomPort", &C::dicom_port),
        field("tmpDir", &C::tmp_dir),           field("historyDir", &C::history_dir),
        field("historyDays", &C::history_days), field("errorDir", &C::error_dir),
        field("errorDays", &C::error_days),
    };
};
