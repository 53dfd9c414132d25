#include "platform/process.hpp"

#include "platform/win32.hpp"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

namespace qz::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) args.push_back(detail::utf8_from_wide(wide[i]));
    ::LocalFree(wide);
    return args;
}

void use_binary_standard_output() {
    // The program is a window program without a console of its own: started
    // from a console with nothing redirected, it writes to that console.
    if (::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_UNKNOWN &&
        ::GetFileType(::GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_UNKNOWN && ::AttachConsole(ATTACH_PARENT_PROCESS)) {
        (void)std::freopen("CONOUT$", "w", stdout);
        (void)std::freopen("CONOUT$", "w", stderr);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    (void)::_setmode(::_fileno(stdout), _O_BINARY);
    (void)::_setmode(::_fileno(stderr), _O_BINARY);
}

void hold_closed_standard_streams() {}

void fail_writes_to_broken_pipes() {}

}  // namespace qz::platform
