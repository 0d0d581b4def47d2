#include "bridge/args.hpp"

namespace vornish::app {

const Json* Args::find(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    auto it = obj_.find(std::string(key));
    if (it == obj_.end()) return nullptr;
    return &*it;
}

bool Args::missing(std::string_view key) {
    return unsuitable(key, "command " + std::string(cmd_) + " missing required key " +
                               std::string(key));
}

bool Args::unsuitable(std::string_view key, std::string reason) {
    error_ = "invalid args `" + std::string(key) + "` for command `" + std::string(cmd_) +
             "`: " + reason;
    return false;
}

std::string describe_value(const Json& v) {
    proto::Json plain = v;
    return proto::json::describe(proto::json::ValueView(plain));
}

}  // namespace vornish::app
