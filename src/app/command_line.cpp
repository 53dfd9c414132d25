#include "app/command_line.hpp"

#include "common/utf8.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace qz::app {
namespace {

constexpr int kParseErrorExit = 2;

void print_parse_error(std::ostream& err, std::string_view message) {
    err << "error: " << message << "\n\nUsage: " << kProgramName
        << " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

}  // namespace

std::variant<Args, int> parse_command_line(std::span<const std::string> args, std::ostream& out,
                                           std::ostream& err) {
    if (!std::all_of(args.begin(), args.end(), [](const auto& a) { return is_valid_utf8(a); })) {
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

    // CLI11 wants the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        cli.parse(reversed);
        if (gui_flag->count() > 1) {
            throw CLI::ArgumentMismatch("the argument '--gui' cannot be used multiple times");
        }
        if (password_stdin_flag->count() > 0 && password_option->count() > 0) {
            throw CLI::ExcludesError("--password-stdin", "--password");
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
            std::getline(in, line);
            if (line.ends_with('\r')) line.pop_back();
            a.password = std::move(line);
        }
        return modes.headless(portal::HeadlessRequest{std::move(*a.studyuid), std::move(*a.email),
                                                      std::move(*a.password), std::move(a.url)});
    }
    return modes.window(bridge::LaunchArgs{std::move(a.studyuid)});
}

}  // namespace qz::app
