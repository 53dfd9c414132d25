// The operating system's errors as values: the native code inside, the
// one-line text "{description} (os error {code})" made where it is shown.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace qz::platform {

// "{description} (os error {code})", the system's description of a native
// error code (errno on POSIX, GetLastError's code on Windows).
[[nodiscard]] std::string os_error_text(int code);

// The system's description of a native error code alone, without the code.
[[nodiscard]] std::string os_error_description(int code);

struct OsError {
    int code = 0;  // the native error code

    [[nodiscard]] std::string text() const { return os_error_text(code); }
    [[nodiscard]] bool not_found() const;
    [[nodiscard]] bool already_exists() const;
    // The user may not do this here (no permission, or not allowed at all).
    [[nodiscard]] bool access_denied() const;

    // The native error a code of the standard library stands for. On
    // Windows, std::filesystem reports many failures as C runtime errno
    // values, which are no Windows codes.
    [[nodiscard]] static OsError from(const std::error_code& code);
    // The error the last failed system call of this thread left.
    [[nodiscard]] static OsError last();
    // The system's own errors for cases detected before any call fails.
    [[nodiscard]] static OsError is_a_directory();
    [[nodiscard]] static OsError invalid_argument();
    [[nodiscard]] static OsError too_many_links();
};

// The text of a standard library failure as the system words its own.
[[nodiscard]] inline std::string os_error_text(const std::error_code& code) { return OsError::from(code).text(); }

template <class T>
using OsResult = std::expected<T, OsError>;

}  // namespace qz::platform
