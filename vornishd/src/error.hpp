#pragma once
// The daemon's error value and a small result type.
//
// `Error::message` is the text the start-up report prints after "Error: " and
// the text SAVE_FAILED replies carry: "no home dir", or the operating system's
// text of the failed operation (strerror, e.g. "No such file or directory").
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace vornish::daemon {

struct Error {
    std::string message;

    // The operating system's text for an errno value.
    static Error from_errno(int err) { return Error{std::system_category().message(err)}; }
    static Error from_code(const std::error_code& ec) { return Error{ec.message()}; }
    bool operator==(const Error&) const = default;
};

// A T or an Error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)), failed_(true) {}
    static Result success() { return {}; }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return err_; }

private:
    Error err_;
    bool failed_ = false;
};

}  // namespace vornish::daemon
