// The bridge host: every call of the page, in the window and in the
// development server alike, goes in here and comes out as one answer. A shell
// passes the page's messages in and sends the answers back; what only a shell
// can do (its main loop, the folder dialog, opening a link) it lends the host
// through `Shell`.
#pragma once

#include "bridge/dispatcher.hpp"
#include "bridge/task_pool.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace qz::bridge {

// What the host asks of a shell.
class Shell {
public:
    virtual ~Shell() = default;

    // Runs `task` on the shell's main thread, after the call that posts it
    // returns; called from pool threads. Every answer that is not given inside
    // the call that asked for it reaches the shell this way.
    virtual void post(std::function<void()> task) = 0;

    // The native folder dialog. Settles `done` once: the chosen folder, null
    // when cancelled, or the failure's text.
    virtual void choose_folder(const std::string& title, Reply done) = 0;

    // Opens a link that `link_may_open` allowed with the system's handler.
    virtual std::expected<void, std::string> open_link(const std::string& url) = 0;
};

// The one form of every answer the page gets: {"ok": value} or {"err": "text"}.
// Text that is not UTF-8 is sent with U+FFFD in place of its bad bytes.
[[nodiscard]] std::string envelope(const Outcome& outcome);

// One answer, ready to send.
struct Answer {
    std::string envelope;
    // The call's own text did not parse, so nothing ran; the development
    // server answers such a request with 400.
    bool malformed = false;
};

using Respond = std::function<void(Answer)>;

// Why a whole-file read failed, and at which step.
struct FileFailure {
    enum class Step { inspect, open, read } step;
    std::filesystem::path file;
    std::error_code code;
};

// The failure text the page gets for a file it cannot read.
[[nodiscard]] std::string file_failure_text(const FileFailure& failure);

using FileRead = std::expected<std::string, std::string>;

// The bytes of the file at `path` (UTF-8, as the page sends it), or the
// failure's text.
[[nodiscard]] FileRead read_page_file(const std::string& path);

class Host {
public:
    Host(const Dispatcher& dispatcher, TaskPool& pool, Shell& shell);

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // A message of the window's bridge script: {"kind", "name", "args"}.
    void message(std::string_view text, Respond respond);

    // A command with the JSON text of its argument object; an empty text is
    // an empty object.
    void invoke(std::string_view name, std::string_view args_text, Respond respond);

    // A shell service; argument text that does not parse counts as none.
    void service(std::string_view name, std::string_view args_text, Respond respond);

    // Reads a whole file on the pool, so that a slow medium does not hold
    // the shell's main loop; `done` runs through Shell::post.
    void read_file(std::string path, std::function<void(FileRead)> done);

private:
    // Synchronous commands run one at a time, on the calling thread; the
    // answers of asynchronous ones come back through Shell::post.
    void run_command(std::string_view name, Json args, const Respond& respond);
    void run_service(std::string_view name, const Json& args, const Respond& respond);

    const Dispatcher& dispatcher_;
    TaskPool& pool_;
    Shell& shell_;
    // The window takes page calls one after the other on its main thread;
    // this gives synchronous commands that order in every shell.
    std::mutex one_at_a_time_;
};

}  // namespace qz::bridge
