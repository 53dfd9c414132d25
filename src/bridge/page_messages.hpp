// What the page sends besides plain command calls: the shell services it may
// ask for, and the messages the page's transport (ui/src/lib/bridge.ts)
// posts in the window.
#pragma once

#include "common/json.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace qz::bridge {

enum class PageService {
    folder_dialog,  // "dialog.open": { directory, title? } → path or null
    open_link,      // "shell.open": { url } → null
    cancel_job,     // "cancel_job": { job } → null
    confirm_close,  // "confirm_close": {} → null; the window closes once the work has ended
    page_busy,      // "page_busy": { busy } → null; the page's own work runs (true) or has ended
};

// Every other service is refused, and nothing happens.
[[nodiscard]] std::expected<PageService, std::string> page_service(std::string_view name);

// Only mailto:, tel:, http: and https: links are opened.
[[nodiscard]] bool link_may_open(std::string_view url);

[[nodiscard]] std::string link_refused(std::string_view url);

// A message the window's bridge script posts: a command call or a service
// request, with its argument object and, for a command, the job it belongs
// to (empty for none).
struct BridgeMessage {
    bool service = false;
    std::string name;
    json::Json args;
    std::string job;
};

// Reads a message from its JSON text. Text that does not parse (nesting
// deeper than the parser allows included) fails with the parser's text, a
// message without a name with "malformed bridge message".
[[nodiscard]] std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text);

}  // namespace qz::bridge
