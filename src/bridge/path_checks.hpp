// The checks of record arguments that carry paths, for the command table.
#pragma once

#include "bridge/dispatcher.hpp"
#include "config/desktop_config.hpp"
#include "dicom/storage_sender.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace qz::bridge {

// The settings' folders are paths that later commands act on.
inline std::string config_paths(const config::DesktopConfig& c) {
    for (const auto* dir : {&c.download_dir, &c.tmp_dir, &c.history_dir, &c.error_dir}) {
        if (*dir) {
            if (std::string refused = path_check(**dir); !refused.empty()) return refused;
        }
    }
    return {};
}

inline std::string send_paths(const dicom::DicomSendRequest& r) {
    for (const auto& file : r.files) {
        if (std::string refused = path_check(file); !refused.empty()) return refused;
    }
    return {};
}

inline std::string path_list(const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        if (std::string refused = path_check(path); !refused.empty()) return refused;
    }
    return {};
}

}  // namespace qz::bridge
