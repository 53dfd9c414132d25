// The command bridge: names, argument decoding, execution mode and replies.
#pragma once

#include "bridge/task_pool.hpp"
#include "common/job.hpp"
#include "common/json.hpp"

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace qz::bridge {

using json::Json;

// What settles a page call: a success value or one error string.
using Outcome = std::expected<Json, std::string>;

// Settled exactly once per call.
using Reply = std::function<void(Outcome)>;

// How a command runs. Both synchronous modes run to their end inside the
// dispatch call, on the caller's thread; they tell the host which lane the
// call goes to (see Host).
enum class Mode {
    quick,      // short work (settings, send log, a file check): never waits behind long work
    long_work,  // long work (a send, an extraction, a scan, network calls): runs in the lane of its job
    async,      // runs on the task pool; the reply comes from a pool thread
};

using common::Job;

// Looks at a decoded argument once more: empty when it may pass, otherwise a
// text in the decoder's words ("invalid value: …, expected …").
template <class T>
using Check = std::string (*)(const T&);

// A required argument of type T under `key`.
template <class T>
struct Arg {
    using type = T;
    std::string_view key;
    Check<T> check = nullptr;
};

// An optional argument: an absent key and null both mean "none".
template <class T>
struct OptionalArg {
    using type = std::optional<T>;
    std::string_view key;
    Check<T> check = nullptr;
};

// The check of every argument that names a file or folder. The operating
// system ends a path at its first NUL, so such a text would name another
// file than the one given; it is refused.
[[nodiscard]] std::string path_check(const std::string& path);

struct Command {
    std::string name;
    Mode mode;
    // Decodes the arguments and runs the handler with the call's job; never
    // throws.
    std::function<Outcome(const Json& args, const Job& job)> run;
};

class Dispatcher {
public:
    Dispatcher(std::vector<Command> commands, TaskPool& pool);

    // Settles `reply` once: before returning for unknown names and synchronous
    // commands, later and from a pool thread for asynchronous ones. `job` is
    // handed to handlers that take one.
    void invoke(std::string_view name, Json args, Reply reply, Job job = Job()) const;

    [[nodiscard]] const Command* find(std::string_view name) const;

private:
    std::map<std::string, Command, std::less<>> commands_;
    TaskPool& pool_;
};

namespace detail {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail);
const Json* member(const Json& args, std::string_view key);

template <class T>
json::Decoded<T> decode_arg(const Json& args, std::string_view command, const Arg<T>& arg) {
    const Json* value = member(args, arg.key);
    if (!value) {
        return std::unexpected(invalid_args(
            arg.key, command,
            "command " + std::string(command) + " missing required key " + std::string(arg.key)));
    }
    auto decoded = json::decode<T>(*value);
    if (!decoded) return std::unexpected(invalid_args(arg.key, command, decoded.error()));
    if (arg.check) {
        if (std::string refused = arg.check(*decoded); !refused.empty()) {
            return std::unexpected(invalid_args(arg.key, command, refused));
        }
    }
    return decoded;
}

template <class T>
json::Decoded<std::optional<T>> decode_arg(const Json& args, std::string_view command,
                                           const OptionalArg<T>& arg) {
    const Json* value = member(args, arg.key);
    if (!value || value->is_null()) return std::optional<T>{};
    auto decoded = json::decode<T>(*value);
    if (!decoded) return std::unexpected(invalid_args(arg.key, command, decoded.error()));
    if (arg.check) {
        if (std::string refused = arg.check(*decoded); !refused.empty()) {
            return std::unexpected(invalid_args(arg.key, command, refused));
        }
    }
    return std::optional<T>(std::move(*decoded));
}

template <class R>
Outcome encode_result(std::expected<R, std::string>&& result) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<R>) {
        return Json();
    } else if constexpr (std::is_same_v<R, Json>) {
        return std::move(*result);  // a large answer is not copied
    } else {
        return json::encode(*result);
    }
}

Outcome run_guarded(const std::function<Outcome()>& body);

}  // namespace detail

// A command whose handler takes the decoded arguments in the order given and
// returns std::expected<R, std::string>; a handler that takes a
// `const Job&` after them is given the call's job. Arguments are decoded one
// after the other; the first that fails ends the call before the handler runs.
template <class Handler, class... Specs>
Command command(std::string name, Mode mode, Handler handler, Specs... specs) {
    auto run = [name, handler = std::move(handler),
                specs = std::make_tuple(specs...)](const Json& args, const Job& job) -> Outcome {
        return detail::run_guarded([&]() -> Outcome {
            std::tuple<std::optional<typename Specs::type>...> values;
            std::string error;
            const bool decoded = [&]<std::size_t... I>(std::index_sequence<I...>) {
                return ([&] {
                    auto v = detail::decode_arg(args, name, std::get<I>(specs));
                    if (!v) {
                        error = std::move(v.error());
                        return false;
                    }
                    std::get<I>(values).emplace(std::move(*v));
                    return true;
                }() && ...);
            }(std::index_sequence_for<Specs...>{});
            if (!decoded) return std::unexpected(std::move(error));
            return std::apply(
                [&](auto&... v) {
                    if constexpr (std::is_invocable_v<const Handler&, typename Specs::type..., const Job&>) {
                        return detail::encode_result(handler(std::move(*v)..., job));
                    } else {
                        return detail::encode_result(handler(std::move(*v)...));
                    }
                },
                values);
        });
    };
    return Command{std::move(name), mode, std::move(run)};
}

}  // namespace qz::bridge
