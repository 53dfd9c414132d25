// The bridge host: every call of the page, in the window and in the
// development server alike, goes in here and comes out as one answer. A shell
// passes the page's messages in and sends the answers back; what only a shell
// can do (its main loop, the folder dialog, opening a link) it lends the host
// through `Shell`.
#pragma once

#include "bridge/dispatcher.hpp"
#include "bridge/task_pool.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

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

    // Hands an event to the page (`window.__QZ_EVENT__`); called from any
    // thread, the order of the calls kept.
    virtual void push(const Json& event) = 0;

    // Closes the window; called on the main thread, through `post`.
    virtual void close() = 0;
};

// The text a command fails with when its job was cancelled before it began.
inline constexpr const char* kCancelled = "abgebrochen";

// What the page learns of a failure beside its text.
enum class FailureCode {
    none,
    cancelled,  // the command ended because its job was stopped (cancel_job, a confirmed close)
};

// The one form of every answer the page gets: {"ok": value}, {"err": "text"},
// or {"err": "text", "code": "cancelled"} (ErrorCode in ui/src/lib/bridge.ts);
// the page tells a cancel by the code, never by the text. Text that is not
// UTF-8 is sent with U+FFFD in place of its bad bytes.
[[nodiscard]] std::string envelope(const Outcome& outcome, FailureCode code = FailureCode::none);

// What the host pushes to the page (BridgeEvent in ui/src/lib/bridge.ts).
// A report of a command of a job: {"kind":"progress","job","command","progress"},
// `progress` being the record its work writes (SendProgress,
// ExtractProgress, ScanProgress, DownloadProgress; ui/src/lib/progress.ts).
struct ProgressEvent {
    std::string kind = "progress";
    std::string job;
    std::string command;
    Json progress;
};

// The user asks to close the window while work runs: {"kind":"close_requested"}.
struct CloseRequestedEvent {
    std::string kind = "close_requested";
};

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
// failure's text; a stop ends the read between chunks with kCancelled.
[[nodiscard]] FileRead read_page_file(const std::string& path, std::stop_token stop = {});

// Synchronous commands run in lanes, each lane one call at a time in call
// order on a thread of the host's own, so that the shell's main loop stays
// free and short work never waits behind long work:
// - every call of a job runs in that job's lane, so a job's calls keep their
//   order and two jobs run side by side;
// - a quick command of no job runs in the quick lane;
// - long work of no job runs in the lane of work without a job.
// Asynchronous commands run on the pool. Every answer but those given inside
// the call (unknown commands, text that does not parse, services) reaches the
// shell through Shell::post.
//
// A call may belong to a job, named by the page. The job's progress is
// pushed to the page as {"kind":"progress","job","command","progress"};
// the service cancel_job stops the job's running command and fails every
// later command of it at once.
class Host {
public:
    Host(const Dispatcher& dispatcher, TaskPool& pool, Shell& shell);
    // Stops every command, waits until they have ended and ends the lanes.
    ~Host();

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // A message of the window's bridge script: {"kind", "name", "args", "job"?}.
    void message(std::string_view text, Respond respond);

    // A command with the JSON text of its argument object; an empty text is
    // an empty object. `job` is empty for a call of no job.
    void invoke(std::string_view name, std::string_view args_text, Respond respond, std::string job = {});

    // A shell service; argument text that does not parse counts as none.
    void service(std::string_view name, std::string_view args_text, Respond respond);

    // Reads a whole file on the pool, so that a slow medium does not hold
    // the shell's main loop; `done` runs through Shell::post. A read counts
    // as running work until its answer is posted: closing the window asks
    // first, and a confirmed close stops the read and closes after its answer.
    void read_file(std::string path, std::function<void(FileRead)> done);

    // The user asks to close the window: true when nothing runs or waits and
    // the page has no work of its own under way, so it may close at once;
    // otherwise the page is asked ({"kind":"close_requested"}) and the window
    // stays open until the page confirms (service confirm_close).
    [[nodiscard]] bool close_requested();

    // How many commands and whole-file reads run or wait, in a lane or on
    // the pool.
    [[nodiscard]] std::size_t pending() const;

private:
    struct Call {
        std::string name;
        Json args;
        std::string job;
        Respond respond;
        std::shared_ptr<std::stop_source> stop;
    };

    void run_command(std::string_view name, Json args, std::string job, const Respond& respond);
    void run_service(std::string_view name, const Json& args, const Respond& respond);
    // Registers a call as running or waiting; stopped already when its job
    // was cancelled or the window is closing.
    Call begin(std::string_view name, Json args, std::string job, const Respond& respond);
    [[nodiscard]] Job job_of(const Call& call) const;
    // Sends the call's answer and, when it was the last work before a
    // confirmed close, closes the window.
    void finish(const Call& call, Outcome outcome);
    // Ends the call's time as running work and posts `answer`.
    void settle(const Call& call, std::function<void()> answer);
    void cancel_job(const std::string& job);
    void confirm_close(const Respond& respond);
    // Queues a synchronous call in its lane, starting the lane when it is idle.
    void enqueue(Call call, Mode mode);
    // Runs the lane's calls in order until it is empty, then ends it.
    void drain(const std::string& lane);

    const Dispatcher& dispatcher_;
    TaskPool& pool_;
    Shell& shell_;

    // The most cancelled job ids remembered; the oldest is forgotten first.
    static constexpr std::size_t kCancelledKept = 1024;
    // Threads of the lanes at most: a lane is a job under way, and a practice
    // runs a handful at once; past this many, a lane waits for a thread.
    static constexpr std::size_t kLaneThreads = 64;

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    // The calls not yet begun of each lane that runs, in call order; a lane
    // is here exactly while a thread drains it.
    std::map<std::string, std::deque<Call>, std::less<>> lanes_;
    // Every call that runs or waits, by job id (empty for none).
    std::multimap<std::string, std::shared_ptr<std::stop_source>, std::less<>> active_;
    std::deque<std::string> cancelled_order_;
    std::set<std::string, std::less<>> cancelled_;
    bool closing_ = false;
    // The page says that work of its own runs (service page_busy): requests
    // it makes itself, such as portal uploads, and the steps between its
    // commands, which the host does not see.
    bool page_busy_ = false;
    // Last: destroyed first, it joins the lanes' threads before anything
    // they touch goes.
    TaskPool lane_threads_{kLaneThreads};
};

}  // namespace qz::bridge

template <>
struct qz::json::RecordTraits<qz::bridge::ProgressEvent> {
    using E = qz::bridge::ProgressEvent;
    static constexpr std::string_view name = "ProgressEvent";
    static constexpr auto fields = std::tuple{field("kind", &E::kind), field("job", &E::job),
                                              field("command", &E::command), field("progress", &E::progress)};
};

template <>
struct qz::json::RecordTraits<qz::bridge::CloseRequestedEvent> {
    using E = qz::bridge::CloseRequestedEvent;
    static constexpr std::string_view name = "CloseRequestedEvent";
    static constexpr auto fields = std::tuple{field("kind", &E::kind)};
};
