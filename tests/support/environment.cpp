#include "support/environment.hpp"

#include "platform/env.hpp"
#include "platform/paths.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace qz::test {

void set_environment(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // Windows keeps the variables in UTF-16; the native path form is that.
    ::SetEnvironmentVariableW(platform::path_from_utf8(name).c_str(),
                              value ? platform::path_from_utf8(*value).c_str() : nullptr);
#else
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
#endif
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value)
    : name_(name), old_(platform::environment_variable(name)) {
    set_environment(name, value);
}

ScopedEnvironment::~ScopedEnvironment() { set_environment(name_, old_); }

}  // namespace qz::test
