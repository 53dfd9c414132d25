#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

namespace qz::platform {

std::string os_error_text(int code) {
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

bool OsError::not_found() const { return code == ENOENT; }
bool OsError::already_exists() const { return code == EEXIST; }
bool OsError::access_denied() const { return code == EACCES || code == EPERM; }

OsError OsError::last() { return {errno}; }
OsError OsError::is_a_directory() { return {EISDIR}; }
OsError OsError::invalid_argument() { return {EINVAL}; }
OsError OsError::too_many_links() { return {ELOOP}; }

}  // namespace qz::platform
