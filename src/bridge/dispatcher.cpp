/*
 * Builds a map from command name to command, then answers each call by looking the name up.
 * Synchronous commands run and reply inline, while asynchronous ones reply from a pool task. The
 * helpers word argument errors, fetch object members and turn exceptions into error outcomes.
 */
#include "bridge/dispatcher.hpp"

#include <exception>

namespace qz::bridge {

Dispatcher::Dispatcher(std::vector<Command> commands, TaskPool& pool) : pool_(pool) {
    // With a duplicate name, the later command replaces the earlier one.
    for (auto& c : commands) {
        // The key is copied first because `c` is moved in the same call, and argument order is
        // unspecified.
        std::string name = c.name;
        commands_.insert_or_assign(std::move(name), std::move(c));
    }
}

const Command* Dispatcher::find(std::string_view name) const {
    const auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

void Dispatcher::invoke(std::string_view name, Json args, Reply reply, Job job) const {
    const Command* command = find(name);
    if (!command) {
        reply(std::unexpected("command " + std::string(name) + " not found"));
        return;
    }
    // Both quick and long_work run here, on the caller's thread.
    if (command->mode != Mode::async) {
        reply(command->run(args, job));
        return;
    }
    // The task decodes the arguments itself, so a bad argument is reported
    // in the same words, only later.
    pool_.submit([run = command->run, args = std::move(args), reply = std::move(reply),
                  job = std::move(job)](std::stop_token) { reply(run(args, job)); });
}

std::string path_check(const std::string& path) {
    if (path.find('\0') == std::string::npos) return {};
    // `replace` keeps bytes that are not UTF-8 from throwing while the message is built.
    return "invalid value: string " + Json(path).dump(-1, ' ', false, Json::error_handler_t::replace) +
           ", expected a path without NUL characters";
}

namespace detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(detail);
}

const Json* member(const Json& args, std::string_view key) {
    // A non-object such as null or an array has no members, so every required key reports as
    // missing.
    if (!args.is_object()) return nullptr;
    const auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// This is what lets `Command::run` never throw, even on a pool thread.
Outcome run_guarded(const std::function<Outcome()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("unexpected failure"));
    }
}

}  // namespace detail
}  // namespace qz::bridge
