#pragma once
// The process environment in tests: setting variables, and putting back the
// ones a test changed.
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornish::test {

// Variables as name and value, in order.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Sets `name` to `value`; none unsets it.
void set_env(const std::string& name, const std::optional<std::string>& value);
void set_env(const EnvVars& vars);

// Keeps what the named variables hold now and puts it back when it goes; a
// variable that was unset is unset again.
class SavedEnv {
public:
    explicit SavedEnv(std::initializer_list<std::string> names);
    ~SavedEnv();
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace vornish::test
