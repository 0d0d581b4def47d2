// Reading a page call's camelCase arguments with the protocol's value
// readers, and the texts of the failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/host.hpp"
#include "vornish/proto/wire.hpp"

namespace vornish::app {

class Args {
public:
    Args(std::string_view command, const Json& object) : cmd_(command), obj_(object) {}

    // A required argument of type T; false (with error() set) when it is
    // missing or unsuitable. Null is unsuitable.
    template <class T>
    bool required(std::string_view key, T& out) {
        const Json* v = find(key);
        if (!v) return missing(key);
        return read(key, *v, out);
    }
    // An optional argument: null or a missing key give none.
    template <class T>
    bool optional(std::string_view key, std::optional<T>& out) {
        out.reset();
        const Json* v = find(key);
        if (!v || v->is_null()) return true;
        T value{};
        if (!read(key, *v, value)) return false;
        out = std::move(value);
        return true;
    }
    // Any JSON value, null included, but the key must be there.
    bool any(std::string_view key, Json& out) {
        const Json* v = find(key);
        if (!v) return missing(key);
        out = *v;
        return true;
    }
    // The raw value under `key`, or null when there is none.
    const Json* find(std::string_view key) const;

    bool missing(std::string_view key);
    bool unsuitable(std::string_view key, std::string reason);
    const std::string& error() const { return error_; }
    std::string_view command() const { return cmd_; }

private:
    template <class T>
    bool read(std::string_view key, const Json& v, T& out) {
        proto::Json plain = v;
        proto::json::Ctx ctx{proto::Setting::Value, {}};
        if (proto::json::Codec<T>::read(proto::json::ValueView(plain), out, ctx)) return true;
        return unsuitable(key, std::move(ctx.error));
    }

    std::string_view cmd_;
    const Json& obj_;
    std::string error_;
};

// How the reader names a value it found, as in its failure texts.
std::string describe_value(const Json& v);

}  // namespace vornish::app
