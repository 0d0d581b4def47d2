/*
 * Changes the test process's own environment and puts it back at scope end; a variable that was
 * absent is unset again, not left empty.
 */
#include "vornish/test/env.hpp"

#include <cstdlib>

namespace vornish::test {

void set_env(const std::string& name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

void set_env(const EnvVars& vars) {
    for (const auto& [name, value] : vars) set_env(name, value);
}

SavedEnv::SavedEnv(std::initializer_list<std::string> names) {
    for (const auto& n : names) {
        // Copied at once, since a later setenv may invalidate the pointer.
        const char* v = std::getenv(n.c_str());
        saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
}

SavedEnv::~SavedEnv() {
    for (const auto& [name, value] : saved_) set_env(name, value);
}

}  // namespace vornish::test
