#include "app/command_line.hpp"

#include "common/utf8.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <expected>
#include <string_view>
#include <utility>

namespace qz::app {
namespace {

constexpr int kParseErrorExit = 2;

void print_parse_error(std::ostream& err, std::string_view message) {
    err << "error: " << message << "\n\nUsage: " << kProgramName
        << " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// The long names of the options that take a value, with their value names.
std::vector<std::pair<std::string, std::string>> value_options(const CLI::App& cli) {
    std::vector<std::pair<std::string, std::string>> names;
    for (const CLI::Option* option : cli.get_options()) {
        if (option->get_expected_max() == 0) continue;  // a flag
        for (const auto& name : option->get_lnames()) names.emplace_back("--" + name, option->get_type_name());
    }
    return names;
}

// CLI11 reads "--email=" as "--email" with its value in the next argument,
// and takes the argument after an option as its value even when that is
// another option ("--studyuid --gui"). Here a value given after "=" becomes
// an argument of its own (possibly empty), and an option followed by a long
// option has no value, which is a parse error.
std::expected<std::vector<std::string>, std::string> separate_values(const CLI::App& cli,
                                                                     std::span<const std::string> args) {
    const auto options = value_options(cli);
    const auto value_name = [&](std::string_view arg) -> const std::string* {
        for (const auto& [name, type] : options) {
            if (arg == name) return &type;
        }
        return nullptr;
    };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos &&
                                           value_name(std::string_view(arg).substr(0, eq))) {
            out.push_back(arg.substr(0, eq));
            out.push_back(arg.substr(eq + 1));
            continue;
        }
        out.push_back(arg);
        if (const std::string* type = value_name(arg); type && i + 1 < args.size()) {
            if (args[i + 1].starts_with("--")) return std::unexpected(arg + ": 1 required " + *type + " missing");
            out.push_back(args[++i]);
        }
    }
    return out;
}

}  // namespace

std::variant<Args, int> parse_command_line(std::span<const std::string> args, std::ostream& out,
                                           std::ostream& err) {
    if (!std::all_of(args.begin(), args.end(), [](const auto& a) { return common::is_valid_utf8(a); })) {
        print_parse_error(err, "invalid UTF-8 was detected in one or more arguments");
        return kParseErrorExit;
    }

    Args parsed;
    std::vector<std::string> uids;
    std::string email, password;

    CLI::App cli(kDescription, kProgramName);
    cli.set_version_flag("-V,--version", std::string(kProgramName) + " " + kCommandLineVersion);
    auto* uid_option = cli.add_option("--studyuid", uids)
                           ->type_name("STUDYUID")
                           ->expected(1)
                           ->allow_extra_args(false)
                           ->delimiter('\0')
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* gui_flag = cli.add_flag("--gui", parsed.gui);
    auto* email_option = cli.add_option("--email", email)->type_name("EMAIL");
    auto* password_option =
        cli.add_option("--password", password, "Portal password (other local users can see it in the process list)")
            ->type_name("PASSWORD");
    auto* password_stdin_flag = cli.add_flag("--password-stdin", parsed.password_stdin,
                                             "Read the portal password from the first line of standard input");
    cli.add_option("--url", parsed.url)->type_name("URL")->capture_default_str();
    for (auto* single : {email_option, password_option, cli.get_option("--url")}) {
        single->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }

    // Unexpected arguments are reported below, in the order they were given.
    cli.allow_extras(true);

    const auto separated = separate_values(cli, args);
    if (!separated) {
        print_parse_error(err, separated.error());
        return kParseErrorExit;
    }
    // CLI11 wants the arguments last first.
    std::vector<std::string> reversed(separated->rbegin(), separated->rend());
    try {
        cli.parse(reversed);
        if (gui_flag->count() > 1) {
            throw CLI::ArgumentMismatch("the argument '--gui' cannot be used multiple times");
        }
        if (password_stdin_flag->count() > 0 && password_option->count() > 0) {
            throw CLI::ExcludesError("--password-stdin", "--password");
        }
        if (const auto extras = cli.remaining(); !extras.empty()) {
            // The value after an unknown option may be a secret meant for a
            // mistyped one ("--pasword geheim"): it is not repeated.
            std::string list;
            for (std::size_t i = 0; i < extras.size(); ++i) {
                const bool after_option = i > 0 && extras[i - 1].starts_with("-") && !extras[i].starts_with("-");
                list += (list.empty() ? "" : " ") + (after_option ? std::string("(value hidden)") : extras[i]);
            }
            throw CLI::ExtrasError(extras.size() > 1 ? "The following arguments were not expected: " + list
                                                     : "The following argument was not expected: " + list,
                                   CLI::ExitCodes::ExtrasError);
        }
    } catch (const CLI::CallForHelp&) {
        out << cli.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        print_parse_error(err, e.what());
        return kParseErrorExit;
    }

    if (uid_option->count() > 0) parsed.studyuid = std::move(uids);
    if (email_option->count() > 0) parsed.email = std::move(email);
    if (password_option->count() > 0) parsed.password = std::move(password);
    return parsed;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        const Modes& modes, std::istream& in) {
    auto parsed = parse_command_line(args, out, err);
    if (const int* exit_code = std::get_if<int>(&parsed)) return *exit_code;
    Args& a = std::get<Args>(parsed);

    if (a.studyuid && !a.gui) {
        if (!a.email || !(a.password || a.password_stdin)) {
            err << "Error: --email and --password are required for headless mode.\n";
            return 1;
        }
        if (a.studyuid->empty()) {
            err << "Error: At least one --studyuid is required.\n";
            return 1;
        }
        if (a.password_stdin) {
            // One line; its line break (LF or CR LF) is not part of the password.
            std::string line;
            // An empty line is an empty password; no line at all is a
            // mistake of the caller, not a password.
            if (!std::getline(in, line)) {
                err << "Error: no password on standard input.\n";
                return 1;
            }
            if (line.ends_with('\r')) line.pop_back();
            if (!common::is_valid_utf8(line)) {
                err << "Error: the password on standard input is not valid UTF-8.\n";
                return 1;
            }
            a.password = std::move(line);
        }
        return modes.headless(portal::HeadlessRequest{std::move(*a.studyuid), std::move(*a.email),
                                                      std::move(*a.password), std::move(a.url)});
    }
    return modes.window(bridge::LaunchArgs{std::move(a.studyuid)});
}

}  // namespace qz::app
