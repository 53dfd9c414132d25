#include "bridge/host.hpp"

#include "bridge/page_messages.hpp"
#include "platform/error.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qz::bridge {

namespace fs = std::filesystem;

namespace {

// Counts what a serializer writes, to size the answer before it is written.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit CountingOutput(std::size_t& count) : count_(count) {}
    void write_character(char) override { ++count_; }
    void write_characters(const char*, std::size_t length) override { count_ += length; }

private:
    std::size_t& count_;
};

// Writes `value` as compact JSON, U+FFFD in place of bytes that are not
// UTF-8, as `Json::dump` does.
void write_json(const Json& value, nlohmann::detail::output_adapter_t<char> output) {
    nlohmann::detail::serializer<Json> serializer(std::move(output), ' ', Json::error_handler_t::replace);
    serializer.dump(value, false, false, 0);
}

}  // namespace

std::string envelope(const Outcome& outcome, FailureCode code) {
    // The value is written straight after the envelope's key, into a text of
    // the exact size: an answer of many megabytes is held as value and text
    // once each, never copied into a wrapping object or grown by doubling.
    const Json error = outcome ? Json() : Json(outcome.error());
    const Json& value = outcome ? *outcome : error;
    const std::string_view key = outcome ? R"({"ok":)" : R"({"err":)";
    const std::string_view tail = !outcome && code == FailureCode::cancelled ? R"(,"code":"cancelled"})" : "}";
    std::size_t size = 0;
    write_json(value, std::make_shared<CountingOutput>(size));
    std::string text;
    text.reserve(key.size() + size + tail.size());
    text += key;
    write_json(value, std::make_shared<nlohmann::detail::output_string_adapter<char, std::string>>(text));
    text += tail;
    return text;
}

namespace {

// The file as it is read and named: absolute, without "." and "..", without
// a trailing separator. ".." drops the name before it, as it reads, even
// when that name is missing or a link.
fs::path plain_path(const fs::path& file) {
    fs::path plain = platform::absolute_path(file);
    if (!plain.has_filename() && plain != plain.root_path()) plain = plain.parent_path();
    return plain;
}

std::error_code code_of(const platform::OsError& error) { return {error.code, std::system_category()}; }

std::expected<std::string, FileFailure> read_bytes(const fs::path& given, const std::stop_token& stop) {
    using Step = FileFailure::Step;
    if (given.empty()) {
        return std::unexpected(FileFailure{Step::open, given, std::make_error_code(std::errc::not_supported)});
    }
    const fs::path file = plain_path(given);
    std::error_code code;
    // A folder that may not be listed can still hold a file that may be
    // read: opening it decides.
    (void)fs::symlink_status(file, code);
    if (code && code != std::errc::permission_denied) return std::unexpected(FileFailure{Step::inspect, file, code});

    // Opening does not wait for the writer of a FIFO; only a regular file is
    // read, so a FIFO or a device neither holds a thread nor fills memory.
    auto in = platform::File::open(file, {.access = platform::Access::read, .non_blocking = true});
    if (!in) return std::unexpected(FileFailure{Step::open, file, code_of(in.error())});
    const auto info = in->info();
    if (!info) return std::unexpected(FileFailure{Step::open, file, code_of(info.error())});
    if (info->kind == platform::FileKind::directory) {
        return std::unexpected(FileFailure{Step::open, file, std::make_error_code(std::errc::is_a_directory)});
    }
    if (info->kind != platform::FileKind::regular) {
        return std::unexpected(FileFailure{Step::open, file, std::make_error_code(std::errc::not_supported)});
    }
    // A file larger than memory fails alone; it runs on a pool thread, where
    // an exception would end the program.
    try {
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(info->size));
        std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
        while (true) {
            if (stop.stop_requested()) {
                return std::unexpected(FileFailure{Step::read, file, std::make_error_code(std::errc::operation_canceled)});
            }
            const auto got = in->read(chunk);
            if (!got) return std::unexpected(FileFailure{Step::read, file, code_of(got.error())});
            if (*got == 0) return bytes;
            bytes.append(reinterpret_cast<const char*>(chunk.data()), *got);
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(FileFailure{Step::read, file, std::make_error_code(std::errc::not_enough_memory)});
    } catch (const std::length_error&) {
        return std::unexpected(FileFailure{Step::read, file, std::make_error_code(std::errc::not_enough_memory)});
    }
}

}  // namespace

// The texts the window has always answered for these failures.
std::string file_failure_text(const FileFailure& failure) {
    const std::string reason = platform::os_error_description(platform::OsError::from(failure.code).code);
    switch (failure.step) {
        case FileFailure::Step::inspect:
            return "Error when getting information for file \u201c" + platform::utf8_from_path(failure.file) +
                   "\u201d: " + reason;
        case FileFailure::Step::open:
            if (failure.file.empty()) return reason;
            return "Error opening file " + platform::utf8_from_path(failure.file) + ": " + reason;
        case FileFailure::Step::read:
            return "Error reading from file: " + reason;
    }
    return reason;
}

FileRead read_page_file(const std::string& path, std::stop_token stop) {
    auto bytes = read_bytes(platform::path_from_utf8(path), stop);
    if (!bytes && bytes.error().code == std::errc::operation_canceled) return std::unexpected(std::string(kCancelled));
    if (!bytes) return std::unexpected(file_failure_text(bytes.error()));
    return std::move(*bytes);
}

Host::Host(const Dispatcher& dispatcher, TaskPool& pool, Shell& shell)
    : dispatcher_(dispatcher), pool_(pool), shell_(shell) {}

Host::~Host() {
    std::unique_lock lock(mutex_);
    for (auto& [job, stop] : active_) stop->request_stop();
    changed_.wait(lock, [this] { return active_.empty() && lanes_.empty(); });
}

void Host::message(std::string_view text, Respond respond) {
    auto message = parse_bridge_message(text);
    if (!message) {
        respond(Answer{envelope(std::unexpected(std::move(message.error()))), true});
        return;
    }
    if (message->service) {
        run_service(message->name, message->args, respond);
    } else {
        run_command(message->name, std::move(message->args), std::move(message->job), respond);
    }
}

void Host::invoke(std::string_view name, std::string_view args_text, Respond respond, std::string job) {
    Json args = Json::object();
    if (!args_text.empty()) {
        auto doc = json::parse_document(args_text);
        if (!doc) {
            // In the development server the argument text is the request body.
            respond(Answer{envelope(std::unexpected("request body is not JSON: " + doc.error())), true});
            return;
        }
        args = std::move(doc->value);
    }
    run_command(name, std::move(args), std::move(job), respond);
}

void Host::service(std::string_view name, std::string_view args_text, Respond respond) {
    auto doc = json::parse_document(args_text.empty() ? "{}" : args_text);
    run_service(name, doc ? doc->value : Json(), respond);
}

Host::Call Host::begin(std::string_view name, Json args, std::string job, const Respond& respond) {
    Call call{std::string(name), std::move(args), std::move(job), respond, std::make_shared<std::stop_source>()};
    std::lock_guard lock(mutex_);
    if (closing_ || cancelled_.contains(call.job)) call.stop->request_stop();
    active_.emplace(call.job, call.stop);
    return call;
}

Job Host::job_of(const Call& call) const {
    if (call.job.empty()) return Job(call.stop->get_token(), nullptr);
    return Job(call.stop->get_token(), [this, job = call.job, command = call.name](Json progress) {
        shell_.push(json::encode(ProgressEvent{.job = job, .command = command, .progress = std::move(progress)}));
    });
}

void Host::finish(const Call& call, Outcome outcome) {
    // Every answer of a command passes here. A command whose job was stopped
    // and that failed ended by the stop, whatever step noticed it (the
    // command's own check, its socket's wait, or the host before it began):
    // its answer carries the cancelled code beside its text.
    const bool stopped = !outcome && call.stop->stop_requested();
    Answer answer{envelope(outcome, stopped ? FailureCode::cancelled : FailureCode::none)};
    // The value is in the answer now; it is not held twice while the answer
    // waits for the main thread.
    outcome = Json();
    settle(call, [respond = call.respond, answer = std::move(answer)]() mutable { respond(std::move(answer)); });
}

void Host::settle(const Call& call, std::function<void()> answer) {
    // All under the lock: once the call is gone from `active_` the host may
    // be destroyed, and posting only queues.
    std::lock_guard lock(mutex_);
    const auto [first, last] = active_.equal_range(call.job);
    for (auto it = first; it != last; ++it) {
        if (it->second == call.stop) {
            active_.erase(it);
            break;
        }
    }
    shell_.post(std::move(answer));
    if (closing_ && active_.empty()) {
        closing_ = false;
        shell_.post([&shell = shell_] { shell.close(); });
    }
    changed_.notify_all();
}

void Host::run_command(std::string_view name, Json args, std::string job, const Respond& respond) {
    const Command* command = dispatcher_.find(name);
    if (!command) {
        respond(Answer{envelope(std::unexpected("command " + std::string(name) + " not found"))});
        return;
    }
    Call call = begin(name, std::move(args), std::move(job), respond);
    if (command->mode != Mode::async) {
        enqueue(std::move(call), command->mode);
        return;
    }
    if (call.stop->stop_requested()) {
        finish(call, std::unexpected(std::string(kCancelled)));
        return;
    }
    Job call_job = job_of(call);
    Json call_args = std::move(call.args);
    const std::string call_name = call.name;
    dispatcher_.invoke(
        call_name, std::move(call_args), [this, call = std::move(call)](Outcome outcome) { finish(call, std::move(outcome)); },
        std::move(call_job));
}

void Host::enqueue(Call call, Mode mode) {
    // Lane names: a job's id behind "job:", so that no id can name another lane.
    std::string lane = !call.job.empty() ? "job:" + call.job : mode == Mode::quick ? "quick" : "long";
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        auto [it, fresh] = lanes_.try_emplace(lane);
        it->second.push_back(std::move(call));
        start = fresh;
    }
    if (start) lane_threads_.submit([this, lane = std::move(lane)](std::stop_token) { drain(lane); });
}

void Host::drain(const std::string& lane) {
    while (true) {
        std::unique_lock lock(mutex_);
        const auto it = lanes_.find(lane);
        if (it->second.empty()) {
            lanes_.erase(it);
            changed_.notify_all();
            return;
        }
        Call call = std::move(it->second.front());
        it->second.pop_front();
        lock.unlock();
        Outcome outcome;
        if (call.stop->stop_requested()) {
            outcome = std::unexpected(std::string(kCancelled));
        } else {
            dispatcher_.invoke(call.name, std::move(call.args), [&outcome](Outcome o) { outcome = std::move(o); },
                               job_of(call));
        }
        finish(call, std::move(outcome));
    }
}

void Host::cancel_job(const std::string& job) {
    if (job.empty()) return;
    std::lock_guard lock(mutex_);
    if (cancelled_.insert(job).second) {
        cancelled_order_.push_back(job);
        if (cancelled_order_.size() > kCancelledKept) {
            cancelled_.erase(cancelled_order_.front());
            cancelled_order_.pop_front();
        }
    }
    const auto [first, last] = active_.equal_range(job);
    for (auto it = first; it != last; ++it) it->second->request_stop();
}

void Host::confirm_close(const Respond& respond) {
    bool close_now = false;
    {
        std::lock_guard lock(mutex_);
        // The page confirms once its own work has ended.
        page_busy_ = false;
        if (active_.empty()) {
            close_now = true;
        } else {
            closing_ = true;
            for (auto& [job, stop] : active_) stop->request_stop();
        }
    }
    respond(Answer{envelope(Json())});
    if (close_now) shell_.post([&shell = shell_] { shell.close(); });
}

bool Host::close_requested() {
    {
        std::lock_guard lock(mutex_);
        if (active_.empty() && !page_busy_) return true;
        if (closing_) return false;  // already confirmed: it closes once the work has ended
    }
    shell_.push(json::encode(CloseRequestedEvent{}));
    return false;
}

std::size_t Host::pending() const {
    std::lock_guard lock(mutex_);
    return active_.size();
}

void Host::run_service(std::string_view name, const Json& args, const Respond& respond) {
    const auto text_arg = [&args](const char* key) {
        const auto it = args.is_object() ? args.find(key) : args.end();
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto service = page_service(name);
    if (!service) {
        respond(Answer{envelope(std::unexpected(service.error()))});
        return;
    }
    switch (*service) {
        case PageService::folder_dialog:
            shell_.choose_folder(text_arg("title"), [respond](Outcome chosen) { respond(Answer{envelope(chosen)}); });
            return;
        case PageService::open_link: {
            const std::string url = text_arg("url");
            if (!link_may_open(url)) {
                respond(Answer{envelope(std::unexpected(link_refused(url)))});
                return;
            }
            const auto opened = shell_.open_link(url);
            respond(Answer{envelope(opened ? Outcome(Json()) : Outcome(std::unexpected(opened.error())))});
            return;
        }
        case PageService::cancel_job:
            cancel_job(text_arg("job"));
            respond(Answer{envelope(Json())});
            return;
        case PageService::confirm_close:
            confirm_close(respond);
            return;
        case PageService::page_busy: {
            const auto it = args.is_object() ? args.find("busy") : args.end();
            {
                std::lock_guard lock(mutex_);
                page_busy_ = it != args.end() && it->is_boolean() && it->get<bool>();
            }
            respond(Answer{envelope(Json())});
            return;
        }
    }
}

void Host::read_file(std::string path, std::function<void(FileRead)> done) {
    // Running work like a command of no job, so that the window does not
    // close under it and the host is not destroyed before it has answered.
    auto call = std::make_shared<Call>(begin("read_file", Json(), {}, nullptr));
    pool_.submit([this, call, path = std::move(path), done = std::move(done)](std::stop_token) {
        const std::stop_token stop = call->stop->get_token();
        auto read = std::make_shared<FileRead>(stop.stop_requested() ? FileRead(std::unexpected(std::string(kCancelled)))
                                                                     : read_page_file(path, stop));
        settle(*call, [done, read] { done(std::move(*read)); });
    });
}

}  // namespace qz::bridge
