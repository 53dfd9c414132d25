/*
 * Drives the command bridge's argument decoding and the settings loader for the fuzz targets and
 * for the regular tests that replay their stored inputs. The command table is built once on first
 * use. It declares argument names, types and checks for ten commands, but its handlers only hand
 * their decoded arguments back, so run_all exercises decoding, the checks and the encoding of each
 * result. decode_arguments feeds one text both as a parsed JSON document and as a whole bridge
 * message. settings_round_trip loads, saves and reloads a settings text and reports the first
 * broken promise.
 */
#include "json_inputs.hpp"

#include "app/page_services.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/launch_args.hpp"
#include "bridge/path_checks.hpp"
#include "common/utf8.hpp"
#include "config/desktop_config.hpp"
#include "dicom/storage_sender.hpp"
#include "dicom/verification.hpp"
#include "http/fetch.hpp"
#include "portal/forward.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace qz::fuzz {
namespace {

using namespace qz::bridge;
using std::string;

// Wraps a value as a success so it can serve as a handler returning std::expected. back<T> on its
// own is the handler for commands whose single argument is handed back whole.
template <class T>
std::expected<T, string> back(T value) {
    return value;
}

// The command table's argument declarations, with handlers that do nothing
// but return what they were given (so that encoding runs as well).
const std::vector<Command>& commands() {
    // The function-local static builds the table once, on the first call, and every later input
    // reuses it.
    static const std::vector<Command> table = [] {
        const Check<string> path = path_check;
        // The string handlers join their arguments, so the result depends on every decoded
        // argument.
        const auto two = [](const string& a, const string& b) { return back(a + b); };
        return std::vector<Command>{
            command("get_launch_args", Mode::quick, [] { return back(LaunchArgs{}); }),
            command("save_config", Mode::quick, back<config::DesktopConfig>,
                    Arg<config::DesktopConfig>{"config", config_paths}),
            command("dlx_fetch", Mode::quick, back<http::DlxFetchRequest>, Arg<http::DlxFetchRequest>{"request"}),
            command("dlx_download_to_file", Mode::quick,
                    [](const string& url, const std::optional<json::StringMap>& headers, const string& dir,
                       const string& name) { return back(url + dir + name + (headers ? "h" : "")); },
                    Arg<string>{"url"}, OptionalArg<json::StringMap>{"headers"}, Arg<string>{"outputDir", path},
                    Arg<string>{"filename", path}),
            command("copy_file_to_dir", Mode::quick, two, Arg<string>{"src", path}, Arg<string>{"destDir", path}),
            command("cleanup_old_files", Mode::quick,
                    [](const string& dir, std::uint32_t days) { return back(dir + std::to_string(days)); },
                    Arg<string>{"dir", path}, Arg<std::uint32_t>{"days"}),
            command("scan_media_for_dicom", Mode::quick, back<string>, Arg<string>{"path", path}),
            command("dicom_echo", Mode::quick, back<dicom::DicomEchoRequest>,
                    Arg<dicom::DicomEchoRequest>{"request"}),
            command("dicom_send", Mode::quick, back<dicom::DicomSendRequest>,
                    Arg<dicom::DicomSendRequest>{"request", send_paths}),
            command("dicom_forward", Mode::quick, back<portal::DicomForwardRequest>,
                    Arg<portal::DicomForwardRequest>{"request"}),
        };
    }();
    return table;
}

void run_all(const json::Json& args) {
    for (const auto& command : commands()) {
        // Every command gets the same args object. A failed outcome is simply ignored, while a
        // success is dumped so that encoding runs as well.
        const Outcome outcome = command.run(args, common::Job::none());
        if (outcome) (void)outcome->dump();
    }
}

}  // namespace

std::string settings_round_trip(std::string_view text) {
    // Input that is not valid UTF-8 is skipped, and neither a load nor a failure is checked for
    // it.
    if (!common::is_valid_utf8(text)) return {};
    const auto config = config::from_file_text(text);
    if (!config) {
        // A failed load must carry a text. A failure that has a text is an accepted outcome.
        if (config.error().empty()) return "a failure without a text";
        return {};
    }
    const std::string saved = config::to_file_text(*config);
    const auto again = config::from_file_text(saved);
    if (!again) return "the saved file does not load: " + again.error();
    // The reload must compare equal to the first load, so saving neither loses nor changes
    // anything that loading produced.
    if (*again != *config) return "the saved file loads differently";
    return {};
}

void decode_arguments(std::string_view text) {
    // Both readings run on every input. When one of them fails to parse, that reading is skipped.
    if (auto doc = json::parse_document(text)) run_all(doc->value);
    if (auto message = app::parse_bridge_message(text)) run_all(message->args);
}

}  // namespace qz::fuzz
