// Reading a page call's camelCase arguments with the protocol's value
// readers, and the texts of the failures.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/host.hpp"
#include "vornish/proto/wire.hpp"

namespace vornish::app {

class Args {
public:
    Args(std::string_view command, const PageValue& object) : cmd_(command), obj_(object) {}

    // A required argument of type T; false (with error() set) when it is
    // missing or unsuitable. Null is unsuitable.
    template <class T>
    bool required(std::string_view key, T& out) {
        auto v = find(key);
        if (!v) return missing(key);
        return read(key, *v, out);
    }
    // An optional argument: null or a missing key give none.
    template <class T>
    bool optional(std::string_view key, std::optional<T>& out) {
        out.reset();
        auto v = find(key);
        if (!v || v->kind() == proto::json::Kind::Null) return true;
        T value{};
        if (!read(key, *v, value)) return false;
        out = std::move(value);
        return true;
    }
    // Any JSON value, null included, but the key must be there.
    bool any(std::string_view key, PageValue& out) {
        auto v = find(key);
        if (!v) return missing(key);
        out = std::move(*v);
        return true;
    }
    // A required array of bytes: in place when the page's message carried it
    // apart (see PageValue), else read into `scratch`.
    bool required_bytes(std::string_view key, std::span<const std::uint8_t>& out,
                        std::vector<std::uint8_t>& scratch);
    // The raw value under `key`, or none.
    std::optional<PageValue> find(std::string_view key) const { return obj_.member(key); }

    bool missing(std::string_view key);
    bool unsuitable(std::string_view key, std::string reason);
    const std::string& error() const { return error_; }
    std::string_view command() const { return cmd_; }

private:
    template <class T>
    bool read(std::string_view key, const PageValue& v, T& out) {
        proto::json::Ctx ctx{proto::Setting::Value, {}};
        if (proto::json::Codec<T>::read(v.view(), out, ctx)) return true;
        return unsuitable(key, std::move(ctx.error));
    }
    // Shares: a number beyond the float range stands for infinity, which the
    // daemon treats as every other share that is not finite.
    bool read(std::string_view key, const PageValue& v, std::vector<float>& out);

    std::string_view cmd_;
    const PageValue& obj_;
    std::string error_;
};

// A page value read as T in the page's setting.
template <class T>
proto::Decoded<T> read_page_value(const PageValue& v) {
    proto::Decoded<T> r;
    proto::json::Ctx c{proto::Setting::Value, {}};
    T value{};
    if (!proto::json::Codec<T>::read(v.view(), value, c)) {
        r.error = std::move(c.error);
        return r;
    }
    r.value = std::move(value);
    return r;
}

// How the reader names a value it found, as in its failure texts.
std::string describe_value(const PageValue& v);

}  // namespace vornish::app
