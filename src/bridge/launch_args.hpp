// The launch arguments the page may read in window mode.
#pragma once

#include "common/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace qz::bridge {

// Registered once before the window exists; nothing changes it afterwards.
struct LaunchArgs {
    // Absent without --studyuid; otherwise the UIDs in command-line order.
    std::optional<std::vector<std::string>> studyuid;
};

}  // namespace qz::bridge

template <>
struct qz::json::RecordTraits<qz::bridge::LaunchArgs> {
    static constexpr std::string_view name = "LaunchArgs";
    static constexpr auto fields = std::tuple{field("studyuid", &qz::bridge::LaunchArgs::studyuid)};
};
