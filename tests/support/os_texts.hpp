// The texts the system gives for the failures the tests provoke: Linux's
// own words, or on Windows the description of the Windows code (which
// depends on the system's language, so it is asked for, not written down).
#pragma once

#include "platform/error.hpp"

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qz::test {

enum class OsFailure {
    not_found,        // the file is missing
    is_a_directory,   // a folder opened as a file
    not_a_directory,  // a file where a folder is needed
};

// "{description} (os error {code})" for the failure.
inline std::string os_text(OsFailure failure) {
#ifdef _WIN32
    switch (failure) {
        case OsFailure::not_found: return platform::os_error_text(ERROR_FILE_NOT_FOUND);
        case OsFailure::is_a_directory: return platform::OsError::is_a_directory().text();
        case OsFailure::not_a_directory: return platform::os_error_text(ERROR_DIRECTORY);
    }
#else
    switch (failure) {
        case OsFailure::not_found: return "No such file or directory (os error 2)";
        case OsFailure::is_a_directory: return "Is a directory (os error 21)";
        case OsFailure::not_a_directory: return "Not a directory (os error 20)";
    }
#endif
    return {};
}

// The description alone, as texts that quote the system's reason show it.
inline std::string os_description(OsFailure failure) {
    const std::string text = os_text(failure);
    return text.substr(0, text.rfind(" (os error "));
}

}  // namespace qz::test
