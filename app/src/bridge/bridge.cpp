#include "bridge/bridge.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/process.hpp"
#include "lib/app_constants.hpp"
#include "vornish/proto/codec.hpp"

namespace vornish::app {

namespace fs = std::filesystem;
using asio::use_awaitable;

namespace {

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::optional<std::string> home_folder() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

asio::awaitable<std::shared_ptr<Stream>> try_connect(asio::any_io_executor ex,
                                                     const fs::path& sock) {
    auto s = std::make_shared<Stream>(ex);
    asio::local::stream_protocol::endpoint ep;
    try {
        ep = asio::local::stream_protocol::endpoint(sock.string());
    } catch (const std::exception&) {
        co_return nullptr;  // a path too long for a socket address never connects
    }
    auto [ec] = co_await s->async_connect(ep, asio::as_tuple(use_awaitable));
    if (ec) co_return nullptr;
    set_cloexec(s->native_handle());
    co_return s;
}

}  // namespace

Result<fs::path> socket_path() {
    if (auto s = env_text("VORNISH_SOCK")) return fs::path(*s);
    auto home = home_folder();
    if (!home) return std::string("no home");
    return fs::path(*home) / ".vornish" / "sock";
}

std::string find_daemon() {
    if (auto bin = env_text("VORNISHD_BIN")) return *bin;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        fs::path dir = exe.parent_path();
        for (fs::path p : {dir / "vornishd", dir / ".." / "vornishd" / "vornishd"}) {
            std::error_code sec;
            if (fs::exists(fs::status(p, sec))) return p.string();
        }
    }
    return "vornishd";
}

asio::awaitable<Result<std::shared_ptr<Stream>>> ensure_daemon(asio::any_io_executor ex,
                                                               fs::path sock) {
    auto first = co_await try_connect(ex, sock);
    if (first) co_return first;

    const std::string daemon = find_daemon();
    std::shared_ptr<std::atomic<int>> exited;
    auto start = [&]() -> std::optional<std::string> {
        exited = std::make_shared<std::atomic<int>>(kStillRunning);
        if (auto err = spawn_detached(daemon, {}, /*new_session=*/true, exited))
            return "could not spawn daemon at " + daemon + ": " + *err;
        return std::nullopt;
    };
    if (auto err = start()) co_return *err;

    asio::steady_timer pause(ex);
    int last_start = 0;
    for (int i = 0; i < kDaemonStartAttempts; ++i) {
        auto s = co_await try_connect(ex, sock);
        if (s) co_return s;
        // A daemon that is still ending (after a shutdown, say) has closed its
        // socket but holds the instance lock until it is gone, and the one
        // started meanwhile gives way to it at once with success. Start
        // another, a little apart, until one stays.
        if (exited->load() == 0 && i - last_start >= kDaemonRestartEvery) {
            if (auto err = start()) co_return *err;
            last_start = i;
        }
        pause.expires_after(kDaemonStartPause);
        auto [ec] = co_await pause.async_wait(asio::as_tuple(use_awaitable));
        (void)ec;
    }
    co_return "daemon spawned (" + daemon + ") but did not bind " + sock.string() + " in time";
}

Result<Json> data_of(const proto::Envelope& reply) {
    const auto* res = std::get_if<proto::Res>(&reply);
    if (!res) return std::string("unexpected reply");
    if (res->ok) return Json(res->data);
    if (res->error) return res->error->code + ": " + res->error->msg;
    return std::string("error");
}

// ---- the connection's two tasks ------------------------------------------------

struct Bridge::Reader {
    std::shared_ptr<Stream> sock;
    asio::strand<asio::any_io_executor> strand;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> ended{false};  // the daemon's end of the stream was seen

    Reader(std::shared_ptr<Stream> s, asio::strand<asio::any_io_executor> st)
        : sock(std::move(s)), strand(std::move(st)) {}

    // Stops the task silently: the read in progress fails and is not reported.
    void cancel() {
        cancelled = true;
        asio::post(strand, [s = sock] {
            boost::system::error_code ec;
            s->close(ec);
        });
    }
};

// Frames go to the daemon in the order they are sent, through the writer
// task; but one sent while the task has nothing queued and nothing in hand
// is written at once by the sender, so that a keystroke reaches the daemon
// without waiting for the task to be woken. The lock keeps the two apart.
struct Bridge::Wire {
    std::mutex m;
    int fd = -1;              // the writing descriptor; -1 once the task has closed it
    bool busy = false;        // the task is writing a frame
    std::size_t queued = 0;   // frames sent to the task and not yet taken by it
    std::size_t written = 0;  // how much of the next frame the task takes is already out
};

namespace {

// Frames at most this long may be written at once: a socket with room takes
// them whole.
constexpr std::size_t kWriteNowMax = 2048;

asio::awaitable<void> writer_task(std::shared_ptr<Stream> out, async::Receiver<Body> rx,
                                  std::shared_ptr<Bridge::Wire> wire) {
    for (;;) {
        auto next = co_await rx.recv();
        if (!next) break;  // every sender gone and nothing left
        std::size_t written = 0;
        {
            std::lock_guard lk(wire->m);
            wire->busy = true;
            --wire->queued;
            written = std::exchange(wire->written, 0);
        }
        const std::string& body = **next;
        const auto prefix = proto::frame_prefix(body);
        std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix), asio::buffer(body)};
        if (written >= prefix.size()) {
            bufs[0] = asio::const_buffer();
            bufs[1] += written - prefix.size();
        } else {
            bufs[0] += written;
        }
        auto [ec, n] = co_await asio::async_write(*out, bufs, asio::as_tuple(use_awaitable));
        (void)n;
        {
            std::lock_guard lk(wire->m);
            wire->busy = false;
        }
        if (ec) {
            (void)rx.close();  // later sends fail; what is queued is dropped
            break;
        }
    }
    {
        std::lock_guard lk(wire->m);
        wire->fd = -1;
        wire->busy = true;  // nothing is written at once any more
    }
    boost::system::error_code ec;
    out->shutdown(asio::socket_base::shutdown_send, ec);
    out->close(ec);
}

void route(AppHandle& app, Bridge::Tables& t, proto::Envelope env) {
    if (auto* res = std::get_if<proto::Res>(&env)) {
        t.outlets.reply_seen(res->id);
        Bridge::ReplySlot slot;
        {
            std::lock_guard lk(t.pending_m);
            auto it = t.pending.find(res->id);
            if (it != t.pending.end()) {
                slot = std::move(it->second);
                t.pending.erase(it);
            }
        }
        slot.send(std::move(env));
        return;
    }
    if (auto* evt = std::get_if<proto::Evt>(&env)) {
        if (auto* out = std::get_if<proto::evt::Output>(evt)) {
            if (out->lost.value_or(false))
                t.outlets.lost(out->surface_id);
            else
                t.outlets.output(out->surface_id, out->bytes);
            return;
        }
        app.emit(kEvtEvent, Json::parse(proto::event_payload(*evt), nullptr, false));
    }
    // A request from the daemon means nothing to us.
}

asio::awaitable<void> reader_task(AppRef app, std::shared_ptr<Bridge::Reader> r,
                                  std::shared_ptr<Bridge::Tables> t) {
    proto::FrameReader frames;
    for (;;) {
        auto outcome = co_await frames.read(*r->sock);
        if (r->cancelled) co_return;
        if (auto* env = std::get_if<proto::Envelope>(&outcome)) {
            route(*app, *t, std::move(*env));
            continue;
        }
        // End of stream, a read error or a bad frame: this connection is over.
        // No reply can come on it, so the calls waiting for one go to the
        // reconnect now instead of at their time-out, and so do later ones.
        r->ended = true;
        Bridge::Pending dropped;
        {
            std::lock_guard lk(t->pending_m);
            dropped.swap(t->pending);
        }
        dropped.clear();  // each waiter learns it at once
        app->emit(kDisconnectedEvent, nullptr);
        boost::system::error_code ec;
        r->sock->close(ec);
        co_return;
    }
}

}  // namespace

// ---- reply slots -------------------------------------------------------------------

struct Bridge::Direct {
    std::weak_ptr<Bridge> bridge;
    std::uint64_t id = 0;
    std::uint64_t generation = 0;
    Body body;
    Clock::time_point deadline{};
    OutcomeHandler done;
    // Its frame went out: only then may a lost reply make it go again.
    std::atomic<bool> sent{false};
};

Bridge::ReplySlot& Bridge::ReplySlot::operator=(ReplySlot&& o) noexcept {
    if (this != &o) {
        let_go();
        waiter_ = std::move(o.waiter_);
        direct_ = std::move(o.direct_);
    }
    return *this;
}

void Bridge::ReplySlot::send(proto::Envelope reply) {
    if (auto d = std::move(direct_)) {
        d->done(std::move(reply));
        return;
    }
    (void)waiter_.send(std::move(reply));  // nobody waits any more: dropped
}

std::optional<Clock::time_point> Bridge::ReplySlot::deadline() const {
    if (!direct_) return std::nullopt;
    return direct_->deadline;
}

void Bridge::ReplySlot::let_go() {
    auto d = std::move(direct_);
    if (!d || !d->sent) return;  // one never sent is the sender's to handle
    if (auto b = d->bridge.lock())
        asio::co_spawn(b->ex_, retry(b, std::move(d)), asio::detached);
    else
        d->done(std::string("daemon connection closed"));
}

// ---- the bridge ---------------------------------------------------------------------

Bridge::Bridge(AppRef app, fs::path sock)
    : app_(std::move(app)),
      ex_(app_->runtime()),
      sock_path_(std::move(sock)),
      tables_(std::make_shared<Tables>()),
      reconnect_lock_(ex_),
      sweep_timer_(ex_) {}

asio::awaitable<Result<std::shared_ptr<Bridge>>> Bridge::connect(AppRef app) {
    auto path = socket_path();
    if (auto* err = std::get_if<std::string>(&path)) co_return *err;
    auto ex = app->runtime();
    auto stream = co_await ensure_daemon(ex, std::get<fs::path>(path));
    if (auto* err = std::get_if<std::string>(&stream)) co_return *err;
    std::shared_ptr<Bridge> b(new Bridge(std::move(app), std::get<fs::path>(path)));
    b->spawn_connection(std::get<std::shared_ptr<Stream>>(stream));
    co_return b;
}

void Bridge::spawn_connection(std::shared_ptr<Stream> stream) {
    // Two descriptors, one per half, so each task owns its socket object.
    int wfd = ::fcntl(stream->native_handle(), F_DUPFD_CLOEXEC, 0);
    auto out = std::make_shared<Stream>(ex_);
    if (wfd >= 0) {
        boost::system::error_code ec;
        out->assign(asio::local::stream_protocol(), wfd, ec);
    }
    auto [tx, rx] = async::make_queue<Body>(ex_, kWriterQueueSize);
    auto wire = std::make_shared<Wire>();
    if (out->is_open()) {
        wire->fd = out->native_handle();
        asio::co_spawn(asio::make_strand(ex_), writer_task(out, std::move(rx), wire),
                       asio::detached);
    } else {
        (void)rx.close();
    }

    auto reader = std::make_shared<Reader>(std::move(stream), asio::make_strand(ex_));
    asio::co_spawn(reader->strand, reader_task(app_, reader, tables_), asio::detached);

    {
        std::lock_guard lk(writer_m_);
        writer_tx_ = std::move(tx);
        wire_ = std::move(wire);
    }
    std::lock_guard lk(reader_m_);
    reader_ = std::move(reader);
}

// Writes a frame at once when the writer task has nothing queued and
// nothing in hand: true when it went (its rest, if any, queued first for the
// task), false when the connection is over, none when it must be queued.
// Called with the wire's lock held.
std::optional<bool> Bridge::write_now(WriterTx& tx, Wire& wire, Body& body) {
    if (body->size() > kWriteNowMax || wire.busy || wire.queued != 0 || wire.fd < 0)
        return std::nullopt;
    const ssize_t n = proto::send_frame_now(wire.fd, *body);
    const std::size_t total = proto::FRAME_PREFIX_LEN + body->size();
    if (n == static_cast<ssize_t>(total)) return true;
    if (n <= 0) return std::nullopt;  // no room, or an error the task will meet too
    // The rest goes first, through the task: nothing else can be queued
    // before it while the lock is held, and an empty queue has room.
    wire.written = static_cast<std::size_t>(n);
    ++wire.queued;
    if (tx.try_send(std::move(body)) == async::TrySend::Sent) return true;
    --wire.queued;
    wire.written = 0;
    return false;  // the connection is over: its reader says so
}

asio::awaitable<bool> Bridge::send_frame(WriterTx& tx, const std::shared_ptr<Wire>& wire,
                                         Body body) {
    if (wire) {
        std::unique_lock lk(wire->m);
        if (auto done = write_now(tx, *wire, body)) co_return *done;
        ++wire->queued;
    }
    const bool sent = co_await tx.send(std::move(body));
    if (wire && !sent) {
        std::lock_guard lk(wire->m);
        --wire->queued;
    }
    co_return sent;
}

void Bridge::register_output(const std::string& surface, std::shared_ptr<Channel> ch) {
    tables_->outlets.open(surface, std::move(ch));
}

void Bridge::unregister_output(const std::string& surface) {
    tables_->outlets.close(surface);
}

void Bridge::open_slot(Attempt& a) {
    {
        auto [slot, reply] = async::make_oneshot<proto::Envelope>(ex_);
        a.reply = std::move(reply);
        ReplySlot replaced;  // its waiter learns it is gone
        std::lock_guard lk(tables_->pending_m);
        auto& entry = tables_->pending[a.id];
        replaced = std::move(entry);
        entry = ReplySlot(std::move(slot));
    }
    take_writer(a.tx, a.wire);
}

void Bridge::take_writer(WriterTx& tx, std::shared_ptr<Wire>& wire) {
    std::lock_guard lk(writer_m_);
    tx = writer_tx_;
    wire = wire_;
}

bool Bridge::connection_ended() {
    std::lock_guard lk(reader_m_);
    return reader_ && reader_->ended;
}

asio::awaitable<std::optional<std::string>> Bridge::send_once_start(Attempt& a) {
    open_slot(a);
    const bool dead = connection_ended();
    bool queued = !dead && co_await send_frame(a.tx, a.wire, a.body);
    if (!queued) {
        forget(a);
        a.tx = WriterTx();
        a.wire.reset();
        co_return std::string(dead ? "daemon connection closed" : "daemon writer closed");
    }
    a.deadline = Clock::now() + kReplyWait;
    co_return std::nullopt;
}

void Bridge::forget(Attempt& a) {
    a.reply = async::OneshotReceiver<proto::Envelope>();
    std::lock_guard lk(tables_->pending_m);
    auto it = tables_->pending.find(a.id);
    if (it != tables_->pending.end() && it->second.abandoned()) tables_->pending.erase(it);
}

asio::awaitable<Result<proto::Envelope>> Bridge::send_once_wait(Attempt& a) {
    std::optional<proto::Envelope> reply = co_await a.reply.recv(a.deadline);
    a.tx = WriterTx();
    a.wire.reset();
    if (reply) co_return std::move(*reply);
    if (!a.reply.timed_out()) co_return std::string("reply slot dropped");
    forget(a);
    co_return std::string("request timed out");
}

bool Bridge::number_request(Attempt& a, proto::Cmd cmd) {
    a.id = next_request_id_.fetch_add(1);
    a.generation = generation_.load();
    std::string body;
    if (proto::encode_body(proto::Envelope(proto::Req{a.id, std::move(cmd)}), body)) return false;
    a.body = std::make_shared<const std::string>(std::move(body));
    return true;
}

bool Bridge::send_now(proto::Cmd cmd, OutcomeHandler done) {
    Attempt a;
    // A number left unused on the way back is harmless.
    if (!number_request(a, std::move(cmd)) || connection_ended()) return false;
    WriterTx tx;
    std::shared_ptr<Wire> wire;
    take_writer(tx, wire);
    if (!wire) return false;
    auto direct = std::make_shared<Direct>();
    direct->bridge = weak_from_this();
    direct->id = a.id;
    direct->generation = a.generation;
    direct->body = a.body;
    direct->deadline = Clock::now() + kReplyWait;
    direct->done = std::move(done);
    {
        std::lock_guard lk(tables_->pending_m);
        tables_->pending[a.id] = ReplySlot(direct);  // before the reply can come
    }
    std::optional<bool> written;
    {
        std::lock_guard lk(wire->m);
        Body frame = a.body;
        written = write_now(tx, *wire, frame);
    }
    if (written != true) {
        ReplySlot unsent;  // gone already if a reconnect let it go
        {
            std::lock_guard lk(tables_->pending_m);
            auto it = tables_->pending.find(a.id);
            if (it != tables_->pending.end()) {
                unsent = std::move(it->second);
                tables_->pending.erase(it);
            }
        }
        unsent.cancel();
        return false;
    }
    direct->sent = true;
    watch(direct->deadline);
    return true;
}

asio::awaitable<void> Bridge::retry(std::shared_ptr<Bridge> self, std::shared_ptr<Direct> direct) {
    Attempt first;
    first.id = direct->id;
    first.generation = direct->generation;
    first.body = direct->body;
    first.failed = "no reply";
    auto outcome = co_await self->finish(std::move(first));
    direct->done(std::move(outcome));
}

void Bridge::watch(Clock::time_point deadline) {
    std::lock_guard lk(sweep_m_);
    if (!sweeping_) arm_sweep(deadline);  // else the sweep under way looks again when it runs
}

void Bridge::arm_sweep(Clock::time_point deadline) {
    sweeping_ = true;
    sweep_timer_.expires_at(deadline);
    sweep_timer_.async_wait([w = weak_from_this()](const boost::system::error_code&) {
        if (auto self = w.lock()) self->sweep();
    });
}

void Bridge::sweep() {
    std::vector<ReplySlot> over;  // let go outside the locks
    {
        std::lock_guard lk(sweep_m_);
        std::optional<Clock::time_point> next;
        const auto now = Clock::now();
        {
            std::lock_guard tl(tables_->pending_m);
            for (auto it = tables_->pending.begin(); it != tables_->pending.end();) {
                const auto due = it->second.deadline();
                if (due && *due <= now) {
                    over.push_back(std::move(it->second));
                    it = tables_->pending.erase(it);
                    continue;
                }
                if (due && (!next || *due < *next)) next = due;
                ++it;
            }
        }
        // Armed again under the lock: released first, a keystroke's watch
        // could arm it for its own, later deadline, and the waits found here
        // would end late.
        sweeping_ = false;
        if (next) arm_sweep(*next);
    }
}

void Bridge::submit_or_now(const std::function<bool()>& now,
                           std::function<asio::awaitable<void>()> job) {
    bool start = false;
    {
        std::lock_guard lk(jobs_m_);
        if (!draining_ && now()) return;
        jobs_.push_back(std::move(job));
        if (!draining_) start = draining_ = true;
    }
    if (start) asio::co_spawn(ex_, drain_jobs(shared_from_this()), asio::detached);
}

asio::awaitable<Bridge::Attempt> Bridge::begin(proto::Cmd cmd,
                                               std::function<void(std::uint64_t)> numbered) {
    Attempt a;
    const bool fits = number_request(a, std::move(cmd));
    if (numbered) numbered(a.id);
    if (!fits) {
        a.failed = "request too large";
        a.final_failure = true;
        co_return a;
    }
    auto err = co_await send_once_start(a);
    if (err) a.failed = std::move(err);
    co_return a;
}

asio::awaitable<Result<proto::Envelope>> Bridge::finish(Attempt first) {
    if (first.final_failure) co_return *first.failed;
    if (!first.failed) {
        auto r = co_await send_once_wait(first);
        if (std::holds_alternative<proto::Envelope>(r)) co_return r;
    }
    auto reconnected = co_await reconnect(first.generation);
    if (reconnected) co_return *reconnected;

    Attempt second;
    second.id = first.id;
    second.generation = first.generation;
    second.body = first.body;
    auto err = co_await send_once_start(second);
    if (err) co_return *err;
    auto r = co_await send_once_wait(second);
    co_return r;
}

asio::awaitable<Result<proto::Envelope>> Bridge::request(proto::Cmd cmd) {
    auto a = co_await begin(std::move(cmd));
    auto r = co_await finish(std::move(a));
    co_return r;
}

asio::awaitable<void> Bridge::fire(proto::Cmd cmd) {
    std::uint64_t id = next_request_id_.fetch_add(1);
    std::string body;
    if (proto::encode_body(proto::Envelope(proto::Req{id, std::move(cmd)}), body)) co_return;
    WriterTx tx;
    std::shared_ptr<Wire> wire;
    take_writer(tx, wire);
    auto shared = std::make_shared<const std::string>(std::move(body));
    bool queued = co_await send_frame(tx, wire, std::move(shared));
    (void)queued;  // a closed queue drops it, as a fire may
}

asio::awaitable<std::optional<std::string>> Bridge::reconnect(std::uint64_t gen) {
    co_await reconnect_lock_.lock();
    async::AsyncLockGuard held(reconnect_lock_);
    if (generation_.load() != gen) co_return std::nullopt;  // someone else reconnected

    Pending dropped;
    {
        std::lock_guard lk(tables_->pending_m);
        dropped.swap(tables_->pending);
    }
    dropped.clear();  // each waiter learns it at once
    {
        std::lock_guard lk(reader_m_);
        if (reader_) reader_->cancel();
    }

    auto stream = co_await ensure_daemon(ex_, sock_path_);
    if (auto* err = std::get_if<std::string>(&stream)) co_return *err;
    spawn_connection(std::get<std::shared_ptr<Stream>>(stream));
    generation_.fetch_add(1);
    app_->emit(kReconnectedEvent, nullptr);
    co_return std::nullopt;
}

void Bridge::submit(std::function<asio::awaitable<void>()> job) {
    bool start = false;
    {
        std::lock_guard lk(jobs_m_);
        jobs_.push_back(std::move(job));
        if (!draining_) start = draining_ = true;
    }
    if (start) asio::co_spawn(ex_, drain_jobs(shared_from_this()), asio::detached);
}

asio::awaitable<void> Bridge::drain_jobs(std::shared_ptr<Bridge> self) {
    for (;;) {
        std::function<asio::awaitable<void>()> job;
        {
            std::lock_guard lk(self->jobs_m_);
            if (self->jobs_.empty()) {
                self->draining_ = false;
                co_return;
            }
            job = std::move(self->jobs_.front());
            self->jobs_.pop_front();
        }
        try {
            co_await job();
        } catch (...) {
            // A body that throws has already lost its call; the next one runs.
        }
    }
}

}  // namespace vornish::app
