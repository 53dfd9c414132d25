// What the app-window shell asks of the desktop: secrets for its server, the
// browser that shows the page, the folder dialog, the system's handler for
// links and a message to the user.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::platform {

// `bytes` bytes from the system's secure random source, as lower-case hex.
[[nodiscard]] std::string random_hex(std::size_t bytes);

// Socket options for a listening socket (httplib's socket_t, widened): the
// address stays this socket's alone while it listens, so a second program
// finds the port taken.
void prepare_listener(std::uintptr_t socket);

// A browser process the shell started.
class BrowserProcess {
public:
    virtual ~BrowserProcess() = default;
    // Whether the process has ended; does not wait.
    [[nodiscard]] virtual bool ended() = 0;
};

// How the page's app window is opened.
struct AppWindow {
    std::string url;
    std::filesystem::path profile;  // the browser's own user-data folder for the program
    int width = 960;
    int height = 680;
};

// The folder of the app window's browser profile: on Windows
// %LOCALAPPDATA%\Quillmar Zuvezo\web, elsewhere $XDG_DATA_HOME (else
// ~/.local/share)/Quillmar Zuvezo/web. Nothing when the platform names no
// such folder.
[[nodiscard]] std::optional<std::filesystem::path> browser_profile_dir();

// The program of an app-capable browser: Edge, else Chrome (on Windows
// through the App Paths keys of the user, then of the machine; elsewhere on
// PATH); nothing when neither is found.
[[nodiscard]] std::optional<std::filesystem::path> find_app_browser();

// The arguments an app-capable browser is started with for `window`.
[[nodiscard]] std::vector<std::string> app_browser_args(const AppWindow& window);

// Starts `program` with `args` (UTF-8), not waiting for it.
[[nodiscard]] std::expected<std::unique_ptr<BrowserProcess>, std::string> start_program(
    const std::filesystem::path& program, const std::vector<std::string>& args);

// Opens `url` with the system's handler (the default browser for web
// addresses); gives no process to watch.
[[nodiscard]] std::expected<void, std::string> open_with_system(const std::string& url);

// The system's folder dialog, modal; the chosen folder (UTF-8), nothing when
// cancelled, or the failure's text. Runs on the calling thread until the
// user answers.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> choose_folder(const std::string& title);

// Tells the user something that needs no answer but "OK", and returns once
// it has been read: a message box on Windows (the program has no console
// there), a line on standard error elsewhere. `title` and `text` are UTF-8.
void show_message(const std::string& title, const std::string& text);

// The running program as its setup program sees it. While the watch lives,
// the program is announced in the user's session (on Windows a named mutex,
// "Local\QuillmarZuvezo-Running"), so that a setup that updates or removes
// it knows to ask it to close first; the setup asks through a named event
// ("Local\QuillmarZuvezo-Close"), which it sets and resets around its wait.
// packaging/windows/installer.nsi uses the same names.
class SetupWatch {
public:
    virtual ~SetupWatch() = default;
    // Waits up to `wait` for the setup's request to close; true once for
    // each request, however long the setup keeps asking.
    [[nodiscard]] virtual bool close_asked(std::chrono::milliseconds wait) = 0;
};

// Announces the program; nothing where no setup asks (other systems) or the
// system refuses the names.
[[nodiscard]] std::unique_ptr<SetupWatch> announce_to_setup();

}  // namespace qz::platform
