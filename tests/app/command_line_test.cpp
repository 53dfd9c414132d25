/*
 * Drives the command-line entry point `run` through `run_with`, which swaps both program modes for
 * recording lambdas and captures the two output streams. Each test therefore sees the exit code,
 * which mode ran with which request fields, and what was printed. The tables pin down how flags,
 * repeated options, "=" values and option-looking values are parsed, and that headless mode needs
 * both credentials. They also fix how parse errors, help and version are reported. The last test
 * repeats a few checks against the built executable in a child process, so the exit codes and
 * streams hold outside the in-process harness.
 */
#include "app/command_line.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace qz::app {
namespace {

struct Outcome {
    int exit_code = 0;
    std::string mode;  // "window", "headless" or "" when neither ran
    // Optional so that a run without any --studyuid (nullopt) differs from one that passed values;
    // window mode copies it from `LaunchArgs::studyuid`, headless from
    // `HeadlessRequest::studyuids`.
    std::optional<std::vector<std::string>> uids;
    std::string email;
    std::string url;
    std::string out;
    std::string err;
};

// Both lambdas capture `o` by reference and return 0, so a nonzero exit code can only come from
// `run` itself; email and url are recorded only when headless mode runs.
Outcome run_with(const std::vector<std::string>& args) {
    Outcome o;
    std::ostringstream out, err;
    const Modes modes{
        .headless = [&](const portal::HeadlessRequest& r) {
            o.mode = "headless";
            o.uids = r.studyuids;
            o.email = r.email;
            o.url = r.url;
            return 0;
        },
        .window = [&](const bridge::LaunchArgs& l) {
            o.mode = "window";
            o.uids = l.studyuid;
            return 0;
        },
    };
    // The streams are read only after `run` returns, so they hold everything written during
    // parsing and by the mode that ran.
    o.exit_code = run(args, out, err, modes);
    o.out = out.str();
    o.err = err.str();
    return o;
}

using Uids = std::optional<std::vector<std::string>>;
// Marks cases without --studyuid, where the window mode must receive nullopt rather than an empty
// list.
const Uids kNone = std::nullopt;

TEST(CommandLine, ChoosesTheMode) {
    struct Case {
        std::vector<std::string> args;
        std::string mode;
        Uids uids;
    };
    // Headless runs only when uids, email and password are all present: email and password alone
    // still open the window, and --gui with a uid opens the window instead of failing for missing
    // credentials. Commas and spaces stay inside one uid, while a repeated --studyuid appends,
    // giving {A, B}.
    const Case cases[] = {
        {{}, "window", kNone},
        {{"--gui"}, "window", kNone},
        // A flag takes no value, so an option may follow it.
        {{"--gui", "--studyuid", "A"}, "window", Uids{{"A"}}},
        {{"--studyuid", "A", "--gui"}, "window", Uids{{"A"}}},
        {{"--email", "e", "--password", "p"}, "window", kNone},
        {{"--studyuid", "A", "--studyuid", "B", "--email", "e", "--password", "p"}, "headless",
         Uids{{"A", "B"}}},
        {{"--studyuid", "A,B", "--email", "e", "--password", "p"}, "headless", Uids{{"A,B"}}},
        {{"--studyuid=A B", "--email=e", "--password=p"}, "headless", Uids{{"A B"}}},
        // A value after "=" is the whole rest of the argument, empty or not.
        {{"--studyuid", "A", "--email=", "--password", "p"}, "headless", Uids{{"A"}}},
        {{"--studyuid=--gui", "--email=e", "--password=p"}, "headless", Uids{{"--gui"}}},
    };
    // Each case must succeed silently; the error text goes into the failure message, so a rejected
    // case shows why.
    for (const auto& c : cases) {
        const auto o = run_with(c.args);
        EXPECT_EQ(o.exit_code, 0) << o.err;
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(o.uids, c.uids);
        EXPECT_EQ(o.err, "");
    }
}

// An empty value after "=" counts as given: headless still runs with email exactly "", and the
// following --password is not swallowed as the email's value.
TEST(CommandLine, AnEmptyValueAfterTheEqualsSignTakesNothingElse) {
    const auto o = run_with({"--studyuid", "A", "--email=", "--password", "p"});
    EXPECT_EQ(o.mode, "headless");
    EXPECT_EQ(o.email, "");
}

TEST(CommandLine, PortalUrlDefaultsToTheLocalPortal) {
    EXPECT_EQ(run_with({"--studyuid", "A", "--email", "e", "--password", "p"}).url, "http://localhost:8080");
    EXPECT_EQ(run_with({"--studyuid", "A", "--email", "e", "--password", "p", "--url", "https://x/"}).url,
              "https://x/");
}

// Any missing credential gives exit code 1 and one fixed line on err, and no mode runs, unlike the
// exit-2 parse errors below.
TEST(CommandLine, HeadlessNeedsCredentials) {
    const std::string needs = "Error: --email and --password are required for headless mode.\n";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--studyuid", "A"},
             {"--studyuid", "A", "--email", "e"},
             {"--studyuid", "A", "--password", "p"},
         }) {
        const auto o = run_with(args);
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_EQ(o.err, needs);
        EXPECT_EQ(o.mode, "");
    }
}

TEST(CommandLine, ParseErrorsExitWithTwo) {
    // Missing values, unknown options, stray words, a repeated option (in either spelling, as
    // --url a then --url=b shows) and a repeated flag are all usage errors. An option-looking word
    // never fills the option before it, so `--studyuid --gui` lacks its value rather than taking
    // "--gui".
    const std::vector<std::vector<std::string>> cases = {
        {"--email"},
        {"--studyuid"},
        {"--bogus"},
        {"stray"},
        {"--email", "a", "--email", "b"},
        {"--url", "a", "--url=b"},
        {"--gui", "--gui"},
        {"--studyuid", "A", "B"},
        {"--email", "\xFF"},
        // An option is no value for the option before it.
        {"--studyuid", "--gui"},
        {"--studyuid", "--gui", "--email", "e", "--password", "p"},
        {"--studyuid", "A", "--email", "--password", "p"},
        {"--url", "--gui"},
    };
    // Each must print a line starting "error: " plus the usage on err, with nothing on out and no
    // mode run; `args.front()` identifies the failing case.
    for (const auto& args : cases) {
        const auto o = run_with(args);
        EXPECT_EQ(o.exit_code, 2) << args.front();
        EXPECT_EQ(o.mode, "");
        EXPECT_TRUE(o.err.starts_with("error: ")) << o.err;
        EXPECT_NE(o.err.find("Usage: quillmar-zuvezo [OPTIONS]"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

TEST(CommandLine, ParseErrorsNameWhatWentWrong) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line;
    };
    // The first line names the option whose value is missing, or lists every unexpected word in
    // order. B is unexpected because --studyuid takes one value per occurrence, and the word after
    // the mistyped --pasword is shown as "(value hidden)".
    const Case cases[] = {
        {{"--studyuid", "--gui"}, "error: --studyuid: 1 required STUDYUID missing"},
        {{"--email", "--password", "p"}, "error: --email: 1 required EMAIL missing"},
        {{"stray"}, "error: The following argument was not expected: stray"},
        {{"a", "--gui", "b", "c"}, "error: The following arguments were not expected: a b c"},
        {{"--studyuid", "A", "B", "--bogus"}, "error: The following arguments were not expected: B --bogus"},
        // A password after a mistyped option is not repeated on standard error.
        {{"--studyuid", "A", "--pasword", "geheim"},
         "error: The following arguments were not expected: --pasword (value hidden)"},
    };
    for (const auto& c : cases) {
        const auto o = run_with(c.args);
        EXPECT_EQ(o.exit_code, 2);
        // Only the text up to the first newline is compared, since the usage follows on later
        // lines.
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.first_line);
    }
}

// Both spellings of each flag must write to out and exit 0; help must list every option with its
// placeholder.
TEST(CommandLine, HelpAndVersion) {
    for (const char* flag : {"--help", "-h"}) {
        const auto o = run_with({flag});
        EXPECT_EQ(o.exit_code, 0);
        EXPECT_TRUE(o.out.starts_with("Dezaduruzivurar Odadidi\n")) << o.out;
        for (const char* option : {"--studyuid STUDYUID", "--gui", "--email EMAIL", "--password PASSWORD", "--url URL"}) {
            EXPECT_NE(o.out.find(option), std::string::npos) << option;
        }
    }
    for (const char* flag : {"--version", "-V"}) {
        const auto o = run_with({flag});
        EXPECT_EQ(o.exit_code, 0);
        EXPECT_EQ(o.out, "quillmar-zuvezo 0.1.0\n");
    }
}

TEST(Program, ExitCodesAndStreamsOfTheRealExecutable) {
    // The result of `run_process` carries the exit code and both streams of the real program.
    const std::string program = test::built_program("quillmar-zuvezo");

    const auto version = test::run_process(program, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "quillmar-zuvezo 0.1.0\n");
    EXPECT_EQ(version.err, "");

    const auto help = test::run_process(program, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("Dezaduruzivurar Odadidi\nUsage: quillmar-zuvezo [OPTIONS]")) << help.out;
    EXPECT_EQ(help.err, "");

    const auto missing_value = test::run_process(program, {"--email"});
    EXPECT_EQ(missing_value.exit_code, 2);
    EXPECT_EQ(missing_value.out, "");
    EXPECT_NE(missing_value.err.find("Usage:"), std::string::npos);

    // Exit 1 with nothing on out shows that the credential error also goes only to err outside the
    // test harness.
    const auto no_credentials = test::run_process(program, {"--studyuid", "A"});
    EXPECT_EQ(no_credentials.exit_code, 1);
    EXPECT_EQ(no_credentials.out, "");
    EXPECT_EQ(no_credentials.err, "Error: --email and --password are required for headless mode.\n");
}

}  // namespace
}  // namespace qz::app
