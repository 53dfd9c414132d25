// The scripts that give the page one `window.__QZ_BRIDGE__` in the window and
// in the development server alike. The services and messages they carry are
// the bridge's (bridge/page_messages.hpp).
#pragma once

#include "bridge/page_messages.hpp"

namespace qz::app {

using bridge::BridgeMessage;
using bridge::link_may_open;
using bridge::link_refused;
using bridge::page_service;
using bridge::PageService;
using bridge::parse_bridge_message;

// The bridge script of the window: posts to the script message handler "qz"
// and reads files through the app:// scheme.
extern const char* const kWindowBridgeScript;

// The bridge script of the development server: HTTP with the token taken from
// the page address's "#token=…", and the pushed events as a server-sent
// event stream.
extern const char* const kDevServerBridgeScript;

// The bridge script of the program's app server (app_server.hpp): trades the
// launch token from the page address's "#launch=…" for the session cookie,
// takes it out of the address, and then calls over HTTP as the development
// server's script does; a reload goes on with the cookie.
extern const char* const kAppServerBridgeScript;

}  // namespace qz::app
