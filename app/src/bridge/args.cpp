#include "bridge/args.hpp"

namespace vornish::app {

bool Args::missing(std::string_view key) {
    return unsuitable(key, "command " + std::string(cmd_) + " missing required key " +
                               std::string(key));
}

bool Args::unsuitable(std::string_view key, std::string reason) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(cmd_) +
             "`: " + reason;
    return false;
}

std::string describe_value(const PageValue& v) { return proto::json::describe(v.view()); }

}  // namespace vornish::app
