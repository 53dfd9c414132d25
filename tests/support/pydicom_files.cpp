/*
 * Runs the system's python3 with short scripts, to find the folder of pydicom's test files and to
 * read the Transfer Syntax UID of given files, and splits what the scripts print into lines.
 */
#include "support/pydicom_files.hpp"

#include "support/process.hpp"

#include <stdexcept>

namespace qz::test {
namespace fs = std::filesystem;
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// "a\nb\n" gives {"a", "b"} and "a\n\nb" gives {"a", "", "b"}: a final newline adds no empty line,
// and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

}  // namespace

const fs::path& pydicom_test_files() {
    // Computed on the first call only; the script must exit with 0 and print exactly one line.
    static const fs::path folder = [] {
        const auto found = run_process(
            kPython, {"-c", "import os, pydicom\n"
                            "print(os.path.join(os.path.dirname(pydicom.__file__), 'data', 'test_files'))"});
        const auto out = lines(found.out);
        if (found.exit_code != 0 || out.size() != 1) throw std::runtime_error("pydicom is not installed: " + found.err);
        return fs::path(out[0]);
    }();
    return folder;
}

std::vector<std::string> stored_transfer_syntaxes(const std::vector<fs::path>& files) {
    std::vector<std::string> args = {"-c",
                                     "import sys, pydicom\n"
                                     "for name in sys.argv[1:]:\n"
                                     "    print(pydicom.dcmread(name, stop_before_pixels=True).file_meta.TransferSyntaxUID)\n"};
    // The script prints one line per file in argument order, so the result lines up with `files`.
    for (const auto& f : files) args.push_back(f.string());
    const auto read = run_process(kPython, args);
    if (read.exit_code != 0) throw std::runtime_error("pydicom cannot read the files: " + read.err);
    return lines(read.out);
}

}  // namespace qz::test
