// The app's one connection to vornishd: finding or starting the daemon, the
// writer queue and its task, the reader that routes replies, terminal output
// and events, and requests with their reply wait, reconnect and resend.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "bridge/outlets.hpp"
#include "shell/host.hpp"
#include "vornish/async/mutex.hpp"
#include "vornish/async/oneshot.hpp"
#include "vornish/async/queue.hpp"
#include "vornish/proto/message.hpp"

namespace vornish::app {

namespace asio = boost::asio;
using async::Clock;

using Stream = asio::local::stream_protocol::socket;
using Body = std::shared_ptr<const std::string>;  // an encoded frame body
using WriterTx = async::Sender<Body>;

// A value or the text of what went wrong.
template <class T>
using Result = std::variant<T, std::string>;

// `VORNISH_SOCK`, else ~/.vornish/sock; "no home" without a home folder.
Result<std::filesystem::path> socket_path();
// Where the daemon program is: VORNISHD_BIN, beside our executable, in our
// build tree, or the bare name for the search path.
std::string find_daemon();
// A connected stream: at once when a daemon listens, else after starting one.
asio::awaitable<Result<std::shared_ptr<Stream>>> ensure_daemon(asio::any_io_executor ex,
                                                               std::filesystem::path sock);

// The page command's view of a reply: its data, or an error text.
Result<Json> data_of(const proto::Envelope& reply);

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    // A request's outcome as `finish` gives it.
    using Outcome = Result<proto::Envelope>;
    using OutcomeHandler = std::function<void(Outcome)>;
    // A request sent by `send_now`, until its outcome is handed over.
    struct Direct;

    // Where the reader puts the reply to a request: into the slot a task
    // waits on, or straight to the handler of a request sent by `send_now`.
    // A slot let go without its reply tells its waiter so at once; a direct
    // request is then retried as `finish` retries.
    class ReplySlot {
    public:
        ReplySlot() = default;
        explicit ReplySlot(async::OneshotSender<proto::Envelope> waiter)
            : waiter_(std::move(waiter)) {}
        explicit ReplySlot(std::shared_ptr<Direct> direct) : direct_(std::move(direct)) {}
        ReplySlot(ReplySlot&&) noexcept = default;
        ReplySlot& operator=(ReplySlot&& o) noexcept;
        ~ReplySlot() { let_go(); }

        void send(proto::Envelope reply);
        // Nobody can learn of the reply any more.
        bool abandoned() const { return !direct_ && waiter_.abandoned(); }
        // A direct request's reply wait ends at `deadline`; none for a task's.
        std::optional<Clock::time_point> deadline() const;
        // Forgets a direct request that was never sent, without a retry.
        void cancel() { direct_.reset(); }

    private:
        void let_go();
        async::OneshotSender<proto::Envelope> waiter_;
        std::shared_ptr<Direct> direct_;
    };
    // Where the reader puts the reply to each request waiting for one. A
    // reconnect lets every slot go.
    using Pending = std::map<std::uint64_t, ReplySlot>;
    // The writing half of one connection, shared with its writer task.
    struct Wire;

    // One request between entering the writer queue and its outcome.
    struct Attempt {
        std::uint64_t id = 0;
        std::uint64_t generation = 0;
        Body body;
        async::OneshotReceiver<proto::Envelope> reply;
        WriterTx tx;                 // held until the attempt ends
        std::shared_ptr<Wire> wire;  // the connection tx belongs to
        Clock::time_point deadline{};
        std::optional<std::string> failed;  // set when it could not be queued
        bool final_failure = false;         // no reconnect helps (too large)
    };

    static asio::awaitable<Result<std::shared_ptr<Bridge>>> connect(AppRef app);

    // The whole request: first attempt, reconnect and resend when needed.
    asio::awaitable<Result<proto::Envelope>> request(proto::Cmd cmd);
    // The two halves of a request, so that callers can put their envelope
    // into the queue in order and wait for the reply elsewhere. `numbered`
    // learns the request's id before it is queued.
    asio::awaitable<Attempt> begin(proto::Cmd cmd,
                                   std::function<void(std::uint64_t)> numbered = {});
    asio::awaitable<Result<proto::Envelope>> finish(Attempt first);
    // A request sent from the caller's thread, with no task waiting for its
    // reply: numbered, its frame written at once, and its outcome handed to
    // `done` by the reader (or after a reconnect and resend, on the
    // runtime). Nothing wakes the runtime on the way unless the reply fails
    // to come. False, with nothing sent, when it cannot be written without
    // waiting.
    bool send_now(proto::Cmd cmd, OutcomeHandler done);
    // Queue without a reply slot; failures are swallowed.
    asio::awaitable<void> fire(proto::Cmd cmd);

    void register_output(const std::string& surface, std::shared_ptr<Channel> ch);
    void unregister_output(const std::string& surface);
    Outlets& outlets() { return tables_->outlets; }

    // Runs `job` after every job submitted before it has finished; jobs are
    // the ordered first half of page calls.
    void submit(std::function<asio::awaitable<void>()> job);
    // Runs `now` on the caller's thread instead, when no submitted job waits
    // or runs; `now` answers false when it did nothing, and `job` is then
    // submitted. `now` must not submit.
    void submit_or_now(const std::function<bool()>& now,
                       std::function<asio::awaitable<void>()> job);

    std::uint64_t generation() const { return generation_.load(); }
    const std::filesystem::path& sock_path() const { return sock_path_; }
    AppRef app() const { return app_; }
    asio::any_io_executor executor() const { return ex_; }

    // Internal state shared with the reader tasks.
    struct Tables {
        std::mutex pending_m;
        Pending pending;
        Outlets outlets;
    };
    struct Reader;

private:
    Bridge(AppRef app, std::filesystem::path sock);

    asio::awaitable<std::optional<std::string>> send_once_start(Attempt& a);
    // Opens the attempt's reply slot and takes the connection it goes on.
    void open_slot(Attempt& a);
    // The connection's writer queue and wire, for frames sent now.
    void take_writer(WriterTx& tx, std::shared_ptr<Wire>& wire);
    // Numbers a request and writes its frame's body; false when it does not
    // fit a frame.
    bool number_request(Attempt& a, proto::Cmd cmd);
    bool connection_ended();
    asio::awaitable<Result<proto::Envelope>> send_once_wait(Attempt& a);
    // The attempt waits no more: its slot goes too, unless another has taken its place.
    void forget(Attempt& a);
    asio::awaitable<std::optional<std::string>> reconnect(std::uint64_t gen);
    // The direct request's reply did not come: reconnect and resend.
    static asio::awaitable<void> retry(std::shared_ptr<Bridge> self,
                                       std::shared_ptr<Direct> direct);
    // Sees to it that a sweep runs by `deadline`.
    void watch(Clock::time_point deadline);
    // Sets the sweep for `deadline`; called with the sweep's lock held.
    void arm_sweep(Clock::time_point deadline);
    // Lets the direct requests whose reply wait is over go, and waits for
    // the next one.
    void sweep();
    void spawn_connection(std::shared_ptr<Stream> stream);
    static asio::awaitable<void> drain_jobs(std::shared_ptr<Bridge> self);

    AppRef app_;
    asio::any_io_executor ex_;
    std::filesystem::path sock_path_;
    std::shared_ptr<Tables> tables_;
    std::atomic<std::uint64_t> next_request_id_{1};
    std::atomic<std::uint64_t> generation_{0};
    // Queues a frame for the connection, or writes it at once (see Wire).
    static asio::awaitable<bool> send_frame(WriterTx& tx, const std::shared_ptr<Wire>& wire,
                                            Body body);
    static std::optional<bool> write_now(WriterTx& tx, Wire& wire, Body& body);

    std::mutex writer_m_;
    WriterTx writer_tx_;
    std::shared_ptr<Wire> wire_;
    async::AsyncMutex reconnect_lock_;
    std::mutex reader_m_;
    std::shared_ptr<Reader> reader_;
    // One timer for the reply waits of all direct requests, so that a
    // keystroke arms none. Taken before the tables' lock.
    std::mutex sweep_m_;
    bool sweeping_ = false;
    asio::steady_timer sweep_timer_;

    std::mutex jobs_m_;
    std::deque<std::function<asio::awaitable<void>()>> jobs_;
    bool draining_ = false;
};

}  // namespace vornish::app
