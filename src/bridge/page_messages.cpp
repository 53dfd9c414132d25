/*
 * Checks what the page asks of the shell and reads the messages it posts. Service names map onto a
 * fixed enum, links must match a scheme pattern, and a JSON message needs a string name before its
 * kind, arguments and job are read.
 */
#include "bridge/page_messages.hpp"

#include <regex>

namespace qz::bridge {

std::expected<PageService, std::string> page_service(std::string_view name) {
    if (name == "dialog.open") return PageService::folder_dialog;
    if (name == "shell.open") return PageService::open_link;
    if (name == "cancel_job") return PageService::cancel_job;
    if (name == "confirm_close") return PageService::confirm_close;
    if (name == "page_busy") return PageService::page_busy;
    return std::unexpected("service " + std::string(name) + " is not allowed");
}

bool link_may_open(std::string_view url) {
    static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return std::regex_search(url.begin(), url.end(), pattern);
}

std::string link_refused(std::string_view url) {
    return "url " + std::string(url) + " is not allowed to be opened";
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
    auto parsed = json::parse_document(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    json::Json& message = parsed->value;
    if (!message.is_object() || !message.contains("name") || !message["name"].is_string()) {
        return std::unexpected(std::string("malformed bridge message"));
    }
    BridgeMessage out;
    const auto kind = message.find("kind");
    // Only a string kind equal to "service" marks a service request; a missing or non-string kind
    // means a command call.
    out.service = kind != message.end() && kind->is_string() && *kind == "service";
    out.name = message["name"].get<std::string>();
    // Missing args become an empty object; present args are moved out whatever their JSON type.
    out.args = message.contains("args") ? std::move(message["args"]) : json::Json::object();
    // A missing or non-string job leaves job empty, meaning no job.
    if (const auto job = message.find("job"); job != message.end() && job->is_string()) {
        out.job = job->get<std::string>();
    }
    return out;
}

}  // namespace qz::bridge
