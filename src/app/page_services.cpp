#include "app/page_services.hpp"

namespace qz::app {

// Each names its shell and nothing else: the transport itself is the page's
// (ui/src/lib/bridge.ts), and no secret is written here.
const char* const kWindowBridgeScript = "window.__QZ_SHELL__ = 'webkit';\n";
const char* const kDevServerBridgeScript = "window.__QZ_SHELL__ = 'devserver';\n";
const char* const kAppServerBridgeScript = "window.__QZ_SHELL__ = 'app';\n";

}  // namespace qz::app
