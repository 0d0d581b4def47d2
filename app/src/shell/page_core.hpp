// What every host of the page shares, whatever carries the messages (WebKit's
// script messages or a WebSocket): the AppHandle for the back end, the page
// message formats, the access gate, listeners, per-call channels and the
// queues of everything going to the page: answers and events in one ordered
// queue that always goes first, and one queue per channel, taken in turn, so
// that one busy terminal never holds up another, an answer or an event.
//
// A host that learns when the page has run a delivery (delivered()) bounds
// each channel's messages handed to the page and not yet run; beyond that
// they wait here. The page runs what it was handed in order, so a
// keystroke's echo behind a flood handed on whole would wait for all of it;
// with the flood held here, the echo goes at once, behind a little of it.
#pragma once

#include "lib/access.hpp"
#include "shell/host.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vornish::app::shell {

// Hands the page its answer to one post (host-specific); called on the
// host thread, in queue order.
using ReplyFn = std::function<void(const std::string& answer_text)>;

// One step of a drain, in order: a batch of delivery items (a JSON array
// text, for onDeliver) or the answer of one post.
struct DeliverBatch {
    std::string json_array;
    std::uint64_t epoch = 0;  // the page it is for, as delivered() wants it
};
struct AnswerStep {
    ReplyFn reply;
    std::string text;
};
using DrainStep = std::variant<DeliverBatch, AnswerStep>;

// The page-facing operations a host offers beyond the ones handled here.
// Called on the host thread after the access gate. Returns false when the
// host does not offer `op`.
using OpHandler =
    std::function<bool(const std::string& op, const Json& args, const std::shared_ptr<Responder>&)>;

// What a host that can tell lets the page have unrun of one channel: more
// than a streaming pane writes in a few turns, far less than its credit.
inline constexpr std::size_t kPageUnrunLimit = 128 * 1024;

// Page answer texts.
std::string answer_ok(const Json& value);
std::string answer_error(std::string_view message);
// Compact JSON that is safe inside a script: ASCII only, invalid UTF-8
// replaced.
std::string dump_safe(const Json& v);

class HostCore final : public AppHandle, public std::enable_shared_from_this<HostCore> {
public:
    struct Options {
        AppInfo info;
        const PageAccessTable* access = nullptr;
        ShellConfig config;
        OpHandler ops;               // host facilities
        std::function<void()> wake;  // the queue became non-empty; any thread
        std::function<void(std::string, std::string)> notify;  // title, body; host thread
        int runtime_threads = 2;
        int blocking_threads = 2;
        // Text of one channel's messages the page may have been handed and
        // not yet run before the rest waits; 0 for a host that cannot tell
        // when the page has run a batch (no bound).
        std::size_t unrun_limit = 0;
    };

    static std::shared_ptr<HostCore> create(Options opts);
    ~HostCore() override;

    // AppHandle
    void emit(std::string_view event, Json payload) override;
    const AppInfo& info() const override { return opts_.info; }
    boost::asio::any_io_executor runtime() override { return io_.get_executor(); }
    boost::asio::any_io_executor blocking() override { return pool_.get_executor(); }
    SharedState& state() override { return *state_; }

    // Host side. Runs the set-up step (blocking, host thread).
    void run_setup();
    // One post from the page; `reply` gets its answer through the queue.
    void handle_post(std::string_view text, const Caller& caller, ReplyFn reply);
    // A new document was committed (or the web process restarted): the old
    // page's listeners and channels are gone.
    void new_page();
    // Takes what is queued: answers and events in their order, then the
    // channels' messages in turn, each channel's in its order. Deliveries
    // of older pages are dropped; batches stop near `max_batch_bytes` and
    // the rest waits for the next drain (wake is called again).
    std::vector<DrainStep> drain(std::size_t max_batch_bytes = 1 << 20);
    // The page of `epoch` has run the oldest batch it was handed and had
    // not yet run (a page runs them in order).
    void delivered(std::uint64_t epoch);
    // Ends the runtime and the pool; later sends fail.
    void shutdown();

    // Queue entries for a per-call channel (used by its Channel object).
    bool push_channel(std::uint64_t id, std::uint64_t epoch, std::atomic<std::uint64_t>& seq,
                      const Json& msg);
    void push_answer(ReplyFn reply, std::string text);
    std::uint64_t epoch() const;

private:
    explicit HostCore(Options opts);
    struct Deliver {
        std::string text;
        std::uint64_t epoch;
    };
    using Item = std::variant<Deliver, AnswerStep>;
    void push_locked(Item item, std::unique_lock<std::mutex>& lock);
    void wake_locked(bool was_empty, std::unique_lock<std::mutex>& lock);
    struct Lane {
        std::deque<std::string> messages;
        std::size_t unrun = 0;  // text handed to the page and not yet run
        bool in_ring = false;
    };
    bool room(const Lane& lane) const {
        return opts_.unrun_limit == 0 || lane.unrun < opts_.unrun_limit;
    }
    // Into the turn when it has a message and room for it; gone when nothing is left of it.
    void settle_lane_locked(std::map<std::uint64_t, Lane>::iterator it);
    // Whether a drain now would hand the page anything.
    bool drainable_locked() const { return !queue_.empty() || !ring_.empty(); }
    void handle_op(const std::string& op, const Json& args, const Caller& caller,
                   std::shared_ptr<Responder> r);

    Options opts_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    boost::asio::thread_pool pool_;
    std::unique_ptr<SharedState> state_;

    mutable std::mutex mu_;
    std::deque<Item> queue_;               // answers and events
    std::map<std::uint64_t, Lane> lanes_;  // by channel id
    std::deque<std::uint64_t> ring_;       // channels with a message and room, in turn
    bool closed_ = false;
    std::uint64_t epoch_ = 0;
    // Per batch handed to this page and not yet run: each channel's text in it.
    std::deque<std::vector<std::pair<std::uint64_t, std::size_t>>> unrun_;
    std::map<std::string, int, std::less<>> listeners_;
};

}  // namespace vornish::app::shell
