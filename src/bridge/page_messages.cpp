#include "app/page_services.hpp"

#include <regex>

namespace qz::app {

std::expected<PageService, std::string> page_service(std::string_view name) {
    if (name == "dialog.open") return PageService::folder_dialog;
    if (name == "shell.open") return PageService::open_link;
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
    out.service = kind != message.end() && kind->is_string() && *kind == "service";
    out.name = message["name"].get<std::string>();
    out.args = message.contains("args") ? std::move(message["args"]) : json::Json::object();
    return out;
}

const char* const kWindowBridgeScript = R"JS((() => {
  const post = (message) =>
    window.webkit.messageHandlers.qz
      .postMessage(message)
      .then((r) => ('err' in r ? Promise.reject(r.err) : r.ok));
  window.__QZ_BRIDGE__ = {
    invoke: (name, args) => post({ kind: 'invoke', name, args: args ?? {} }),
    service: (name, args) => post({ kind: 'service', name, args: args ?? {} }),
    readFile: async (path) => {
      const res = await fetch('app://localhost/__file?path=' + encodeURIComponent(path));
      if (!res.ok) throw await res.text();
      return res.arrayBuffer();
    },
  };
})();
)JS";

const char* const kDevServerBridgeScript = R"JS((() => {
  const key = 'qz-bridge-token';
  const m = /(?:^#|&)token=([^&]*)/.exec(location.hash);
  if (m) sessionStorage.setItem(key, decodeURIComponent(m[1]));
  const token = () => sessionStorage.getItem(key) ?? '';
  const call = async (path, args) => {
    const res = await fetch(path, {
      method: 'POST',
      headers: { 'X-Bridge-Token': token(), 'Content-Type': 'application/json' },
      body: JSON.stringify(args ?? {}),
    });
    const r = await res.json();
    if ('err' in r) throw r.err;
    return r.ok;
  };
  window.__QZ_BRIDGE__ = {
    invoke: (name, args) => call('/__bridge/invoke/' + encodeURIComponent(name), args),
    service: (name, args) => call('/__bridge/service/' + encodeURIComponent(name), args),
    readFile: async (path) => {
      const res = await fetch('/__bridge/file?path=' + encodeURIComponent(path), {
        headers: { 'X-Bridge-Token': token() },
      });
      if (!res.ok) throw await res.text();
      return res.arrayBuffer();
    },
  };
})();
)JS";

}  // namespace qz::app
