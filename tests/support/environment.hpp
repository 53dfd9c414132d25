// The test process's environment variables, as the program's own look-ups
// (platform::environment_variable) see them.
#pragma once

#include <optional>
#include <string>

namespace qz::test {

// Sets `name` to `value` (UTF-8), or removes it when `value` is nothing.
void set_environment(const char* name, const std::optional<std::string>& value);

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace qz::test
