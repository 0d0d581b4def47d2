#pragma once
#include <cstdint>
#include <utility>

namespace vornish::proto {

// A field that tells "leave as it is" from "clear" from "set to a value".
template <class T>
struct Patch {
    enum class State : std::uint8_t { Keep, Clear, Set };
    State state = State::Keep;
    T value{};

    static Patch keep() { return {}; }
    static Patch clear() { return {State::Clear, T{}}; }
    static Patch set(T v) { return {State::Set, std::move(v)}; }
    bool is_keep() const { return state == State::Keep; }
    bool is_clear() const { return state == State::Clear; }
    bool is_set() const { return state == State::Set; }
    bool operator==(const Patch&) const = default;
};

}  // namespace vornish::proto
