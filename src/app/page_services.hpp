// The scripts (`/__bridge.js`) that tell the page which shell it lives in.
// The page's transport (ui/src/lib/bridge.ts) has a port for each: how a
// message goes out, its reply comes back, a file is read and events arrive.
// The services and messages they carry are the bridge's
// (bridge/page_messages.hpp).
#pragma once

#include "bridge/page_messages.hpp"

namespace qz::app {

using bridge::BridgeMessage;
using bridge::link_may_open;
using bridge::link_refused;
using bridge::page_service;
using bridge::PageService;
using bridge::parse_bridge_message;

// The window: posts to the script message handler "qz" (with reply), reads
// files through the app:// scheme and hears events through
// `window.__QZ_EVENT__`.
extern const char* const kWindowBridgeScript;

// The development server: HTTP with the token taken from the page address's
// "#token=…", and the pushed events as a server-sent event stream.
extern const char* const kDevServerBridgeScript;

// The program's app server (app_server.hpp): the page trades the launch
// token from its address's "#launch=…" for the session cookie, takes it out
// of the address, and then calls over HTTP with the bridge header; a reload
// goes on with the cookie.
extern const char* const kAppServerBridgeScript;

}  // namespace qz::app
