// An in-process host for the back end: a real io_context runtime and a small
// blocking pool, with every event, channel message and call answer recorded
// in one ordered log.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/backend.hpp"

namespace vornish::test {

using app::Json;
using namespace std::chrono_literals;

// One thing the page would have seen, in the order the host queued it.
struct Delivery {
    enum Kind { Event, Message, Answer } kind;
    std::string name;                  // event name, channel label or command name
    // Null for a rejected call, whose text is in `error`.
    Json value;                        // payload, message, or resolved value
    std::optional<std::string> error;  // a rejected call
};

// Deliveries can come from the two runtime threads, the blocking pool and the test's own thread,
// so every access to the log takes the mutex.
class Recorder {
public:
    void add(Delivery d) {
        {
            // The inner block releases the lock before the notify, so a woken waiter can take it
            // at once.
            std::lock_guard lk(m_);
            log_.push_back(std::move(d));
        }
        cv_.notify_all();
    }
    // Returns a copy, which the test can walk through while other threads keep adding.
    std::vector<Delivery> snapshot() const {
        std::lock_guard lk(m_);
        return log_;
    }
    // Waits until `pred` holds over the log; false at the deadline.
    bool wait(const std::function<bool(const std::vector<Delivery>&)>& pred,
              std::chrono::milliseconds timeout = 20s) {
        // `pred` runs with the mutex held. It must look only at the log it is given: calling
        // snapshot() or count_events() from it would lock the same mutex twice. If it already
        // holds, the wait returns at once.
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, timeout, [&] { return pred(log_); });
    }
    std::size_t count_events(const std::string& name) const {
        std::lock_guard lk(m_);
        std::size_t n = 0;
        for (auto& d : log_)
            if (d.kind == Delivery::Event && d.name == name) ++n;
        return n;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Delivery> log_;
};

// The outcome of one call.
struct Outcome {
    // Stays false when a wait times out, and then both optionals are empty. A call resolved with
    // null is different: `value` is present and holds a JSON null.
    bool answered = false;
    std::optional<Json> value;
    std::optional<std::string> error;
};

// Keeps the first answer and ignores later ones. An answer goes to two places: the outcome that
// wait() returns, and the shared log that fixes its order among events and messages.
class RecordingResponder : public app::Responder {
public:
    RecordingResponder(std::shared_ptr<Recorder> log, std::string name)
        : log_(std::move(log)), name_(std::move(name)) {}
    // Does nothing after a real answer, since finish() returns early. It runs when the last owner
    // lets go, so while a test holds the pointer from Page::call, an unanswered call shows up as a
    // wait that times out.
    ~RecordingResponder() override { reject("call dropped without an answer"); }
    void resolve(Json value) override { finish(std::move(value), std::nullopt); }
    void reject(std::string message) override { finish(nullptr, std::move(message)); }

    // On a timeout it returns the outcome as it stands, so check `answered` before using the
    // optionals.
    Outcome wait(std::chrono::milliseconds timeout = 30s) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, timeout, [&] { return out_.answered; });
        return out_;
    }

private:
    void finish(Json value, std::optional<std::string> error) {
        {
            std::lock_guard lk(m_);
            if (out_.answered) return;
            out_.answered = true;
            if (error)
                out_.error = *error;
            else
                out_.value = value;
        }
        // Done after `m_` is released, so the recorder's mutex is never taken inside this one.
        log_->add({Delivery::Answer, name_, value, error});
        cv_.notify_all();
    }
    std::shared_ptr<Recorder> log_;
    std::string name_;
    std::mutex m_;
    std::condition_variable cv_;
    Outcome out_;
};

class RecordingChannel : public app::Channel {
public:
    RecordingChannel(std::shared_ptr<Recorder> log, std::string label)
        : log_(std::move(log)), label_(std::move(label)) {}
    bool send(Json message) override {
        log_->add({Delivery::Message, label_, std::move(message), std::nullopt});
        return true;
    }

private:
    std::shared_ptr<Recorder> log_;
    std::string label_;
};

// Holds one object of any type. The first put() wins, later ones return false and leave it in
// place, and get() gives null until then.
class TestState : public app::SharedState {
public:
    bool put(std::shared_ptr<void> v) override {
        std::lock_guard lk(m_);
        if (v_) return false;
        v_ = std::move(v);
        return true;
    }
    std::shared_ptr<void> get() const override {
        std::lock_guard lk(m_);
        return v_;
    }

private:
    mutable std::mutex m_;
    std::shared_ptr<void> v_;
};

class TestHost : public app::AppHandle {
public:
    // The work guard exists before the threads start; without it run() would return at once for
    // lack of work. With two threads, handlers posted to the runtime can run at the same time.
    TestHost() : work_(io_.get_executor()) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The order matters. Dropping the guard and stopping the context lets both run() calls return
    // after their current handler, with queued handlers left unrun. The threads are then joined,
    // and pool_.join() waits for blocking work, all while the members those tasks use still exist.
    ~TestHost() override {
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
        pool_.join();
    }

    void emit(std::string_view event, Json payload) override {
        log->add({Delivery::Event, std::string(event), std::move(payload), std::nullopt});
    }
    const app::AppInfo& info() const override { return info_; }
    boost::asio::any_io_executor runtime() override { return io_.get_executor(); }
    boost::asio::any_io_executor blocking() override { return pool_.get_executor(); }
    app::SharedState& state() override { return state_; }

    // Shared, because responders and channels hold it too and may outlive the host.
    std::shared_ptr<Recorder> log = std::make_shared<Recorder>();

private:
    app::AppInfo info_{"vornish", VORNISH_VERSION};
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    boost::asio::thread_pool pool_{2};
    // Declared last and so destroyed first, while the context and the pool still exist for
    // whatever the stored object has to clean up.
    TestState state_;
};

// The bytes of one output message on a pane's channel (base64 text); empty
// for anything else.
inline std::string output_bytes(const Json& msg) {
    if (!msg.is_string()) return {};
    const std::string& in = msg.get_ref<const std::string&>();
    std::string out;
    // `acc` collects six bits per character and `bits` counts those not yet written out. "TWE="
    // has the values 19, 22 and 4: after "W" there are 12 bits, 1238 >> 4 = 77 gives "M" and 4
    // bits stay; after "E" there are 10, and the low byte of 79236 >> 2 is 97, "a". The last 2
    // bits are dropped. `acc` is never cleared: old bits are masked off or shifted out of the top.
    unsigned acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (v < 0) continue;  // padding
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// Page-side helpers: calls with channels that the host resolves by label.
class Page {
public:
    explicit Page(std::shared_ptr<TestHost> host) : host_(std::move(host)) {}

    // Dispatches a call; none when the dispatcher refused the name.
    std::shared_ptr<RecordingResponder> call(const std::string& name, Json args = Json::object()) {
        auto r = std::make_shared<RecordingResponder>(host_->log, name);
        app::Call c;
        c.name = name;
        c.args = app::PageValue(args);
        c.answer = r;
        auto log = host_->log;
        // Captures the log by value, so a channel can still be resolved after this Page is gone.
        // The label is the id as JSON text: channel(7) records under "7". An argument without the
        // key gives no channel.
        c.channel_of = [log](const Json& v) -> std::shared_ptr<app::Channel> {
            if (!v.is_object() || !v.contains("__vornishChannel")) return nullptr;
            return std::make_shared<RecordingChannel>(log, v["__vornishChannel"].dump());
        };
        // On a refusal the responder dies here, and its destructor still logs an Answer for the
        // name if none was given.
        if (!app::backend_dispatch(host_, std::move(c))) return nullptr;
        return r;
    }
    // Turns a refused name into an answered outcome with an error, so callers check one shape and
    // do not wait for an answer that cannot come.
    Outcome run(const std::string& name, Json args = Json::object()) {
        auto r = call(name, std::move(args));
        if (!r) return Outcome{true, std::nullopt, "Command " + name + " not found"};
        return r->wait();
    }
    static Json channel(int id) { return Json{{"__vornishChannel", id}}; }

private:
    std::shared_ptr<TestHost> host_;
};

}  // namespace vornish::test
