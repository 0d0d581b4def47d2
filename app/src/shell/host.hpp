// The contract between the app's back end and whichever host runs it: the
// GTK/WebKit window, the WebSocket test host or the in-process recorder used
// by the back end's tests. Nothing here names GTK, so the back end never
// sees it. Every member is safe to call from any thread unless it says not.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/page_value.hpp"

namespace vornish::app {

// The one-time answer of a page call. The first answer wins; later ones are
// ignored. A responder dropped without an answer rejects the call.
struct Responder {
    virtual ~Responder() = default;
    virtual void resolve(Json value) = 0;
    virtual void reject(std::string message) = 0;
};

// A per-call channel to the page (terminal output). Non-blocking; false
// means the page side is gone, which callers ignore.
struct Channel {
    virtual ~Channel() = default;
    virtual bool send(Json message) = 0;
};

// One call from the page: the command name, its camelCase argument object
// (read in place from the page's text) and its answer. `channel_of` turns a channel argument the
// page passed
// ({"__vornishChannel": id}) into a channel, or null when it is not one.
struct Call {
    std::string name;
    PageValue args;
    std::shared_ptr<Responder> answer;
    std::function<std::shared_ptr<Channel>(const Json&)> channel_of;
};

struct AppInfo {
    std::string name;     // "vornish"
    std::string version;  // "0.1.3"
};

// Set-once slot for the back end's shared object (the bridge). Empty until
// the set-up step registers it; registering twice keeps the first.
class SharedState {
public:
    virtual ~SharedState() = default;
    virtual bool put(std::shared_ptr<void> value) = 0;
    virtual std::shared_ptr<void> get() const = 0;

    template <class T>
    std::shared_ptr<T> get_as() const {
        return std::static_pointer_cast<T>(get());
    }
};

// What a host offers the back end. Cheap to copy (shared handle).
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // To every listener of `event`, in the order emitted, after anything
    // sent or answered earlier on this handle.
    virtual void emit(std::string_view event, Json payload) = 0;
    virtual const AppInfo& info() const = 0;
    // The shared asynchronous runtime (the bridge's reader and writer, the
    // command bodies).
    virtual boost::asio::any_io_executor runtime() = 0;
    // A small pool for jobs that block (the update check's transfer).
    virtual boost::asio::any_io_executor blocking() = 0;
    virtual SharedState& state() = 0;
};

using AppRef = std::shared_ptr<AppHandle>;

// What the app's entry gives a host: the set-up step, run once on the UI
// thread after the main window exists (it may block), and the dispatcher,
// which takes a page call and returns false when it does not know the name
// (the host then answers "Command {name} not found").
struct ShellConfig {
    std::function<void(AppRef)> setup;
    std::function<bool(AppRef, Call&&)> dispatch;
};

}  // namespace vornish::app
