#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace qz::platform {

std::string os_error_description(int code) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    return strerror_r(code, buffer, sizeof buffer);
}

std::string os_error_text(int code) { return os_error_description(code) + " (os error " + std::to_string(code) + ")"; }

bool OsError::not_found() const { return code == ENOENT; }
bool OsError::already_exists() const { return code == EEXIST; }
bool OsError::access_denied() const { return code == EACCES || code == EPERM; }

// Both of the standard library's categories hold errno values here.
OsError OsError::from(const std::error_code& code) { return {code.value()}; }
OsError OsError::last() { return {errno}; }
OsError OsError::is_a_directory() { return {EISDIR}; }
OsError OsError::invalid_argument() { return {EINVAL}; }
OsError OsError::too_many_links() { return {ELOOP}; }

}  // namespace qz::platform
