#include "serving/server.hpp"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "serving/connection.hpp"
#include "serving/router.hpp"

namespace vornish::daemon {

namespace {

using Acceptor = asio::local::stream_protocol::acceptor;

// The runtime lives until the process ends: tasks may still run on its
// threads while the main thread reports the outcome and exits.
//
// One thread runs the router, the connections and the forwarders; the
// surfaces and their output bridges are spread over the other threads, one
// event loop each, and a surface's terminal is read on a neighbouring loop.
// Work handed on inside one loop never wakes another thread, so a batch of
// output crosses threads only between reading, the grid and the router: on
// a busy machine thread wake-ups, more than parsing, limited the output rate.
struct Runtime {
    asio::io_context io{1};
    std::vector<std::unique_ptr<asio::io_context>> surface_io;
    asio::thread_pool blocking{4};
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::atomic<std::size_t> next_surface{0};

    Runtime() {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        const unsigned loops = cores > 1 ? cores - 1 : 1;
        for (unsigned i = 0; i < loops; ++i)
            surface_io.push_back(std::make_unique<asio::io_context>(1));
        guards.push_back(asio::make_work_guard(io));
        for (auto& l : surface_io) guards.push_back(asio::make_work_guard(*l));
    }

    // Surfaces go round the loops in turn; each reads its terminal on the
    // next loop (the same one when there is only one).
    SurfaceLoops surface_loops() {
        const std::size_t i = next_surface.fetch_add(1, std::memory_order_relaxed);
        const std::size_t n = surface_io.size();
        return {surface_io[i % n]->get_executor(), surface_io[(i + 1) % n]->get_executor()};
    }

    // The threads are named for what they run, as a profile or a thread
    // list shows them.
    void start() {
        std::thread([this] {
            ::pthread_setname_np(::pthread_self(), "router");
            io.run();
        }).detach();
        for (std::size_t i = 0; i < surface_io.size(); ++i)
            std::thread([loop = surface_io[i].get(), i] {
                const std::string name = "surfaces-" + std::to_string(i + 1);
                ::pthread_setname_np(::pthread_self(), name.c_str());
                loop->run();
            }).detach();
    }
};

// A listening socket, close-on-exec, readable and writable by its owner only.
Result<int> bind_listener(const std::filesystem::path& path) {
    const std::string& text = path.native();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (text.size() >= sizeof(addr.sun_path)) return Error::from_errno(ENAMETOOLONG);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error::from_errno(errno);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int e = errno;
        ::close(fd);
        return Error::from_errno(e);
    }
    if (::chmod(text.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        int e = errno;
        ::close(fd);
        return Error::from_errno(e);
    }
    return fd;
}

bool peer_is_owner(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

// A service stop (SIGTERM), Ctrl+C or a closed terminal ends the daemon the
// way shutdown does: changes still in their quiet period are saved first.
asio::awaitable<void> stop_on_signal(Sender<ServerMsg> inbox) {
    auto ex = co_await asio::this_coro::executor;
    asio::signal_set signals(ex, SIGTERM, SIGINT, SIGHUP);
    co_await signals.async_wait(asio::use_awaitable);
    ServerMsg stop = server_msg::Stop{};
    co_await inbox.send(std::move(stop));
}

template <class Msg>
asio::awaitable<void> forwarder(Receiver<Msg> rx, Sender<ServerMsg> inbox) {
    for (;;) {
        std::optional<Msg> m = co_await rx.recv();
        if (!m) co_return;
        // A router that has gone simply loses the message.
        ServerMsg msg{std::move(*m)};
        (void)co_await inbox.send(std::move(msg));
    }
}

struct ServeShared {
    std::atomic<bool> router_ended{false};
    std::promise<Result<void>> done;
    std::atomic<bool> finished{false};

    void finish(Result<void> r) {
        if (!finished.exchange(true)) done.set_value(std::move(r));
    }
};

asio::awaitable<Result<void>> accept_loop(Acceptor& acceptor, Sender<ServerMsg> inbox,
                                          asio::io_context& io,
                                          std::shared_ptr<ServeShared> shared) {
    std::uint64_t next_client = 0;
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto [ec] =
            co_await acceptor.async_wait(Acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (shared->router_ended) co_return Result<void>::success();
        if (ec) co_return Error::from_code(ec);
        int fd =
            ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNABORTED || e == EPROTO)
                continue;
            if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                // Out of descriptors or memory for now: wait a little instead of
                // ending every terminal with the daemon.
                pause.expires_after(std::chrono::milliseconds(100));
                (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                continue;
            }
            co_return Error::from_errno(e);
        }
        std::uint64_t client = next_client++;
        if (!peer_is_owner(fd)) {
            ::close(fd);
        } else {
            UnixSocket socket(asio::make_strand(io));
            boost::system::error_code aec;
            socket.assign(asio::local::stream_protocol(), fd, aec);
            if (aec) {
                ::close(fd);
                co_return Error::from_code(aec);
            }
            handle_client(std::move(socket), client, inbox);
        }
        if (shared->router_ended) co_return Result<void>::success();
    }
}

}  // namespace

Result<void> serve(const std::filesystem::path& socket_path,
                   std::shared_ptr<StateStore> state_store,
                   std::shared_ptr<EventStore> event_store) {
    std::fprintf(stderr, "vornishd listening on %s\n", socket_path.c_str());
    std::fflush(stderr);
    auto fd = bind_listener(socket_path);
    if (!fd) return fd.error();

    auto* rt = new Runtime();  // never freed; see Runtime
    auto io_ex = rt->io.get_executor();
    auto accept_strand = asio::make_strand(rt->io);
    auto acceptor = std::make_shared<Acceptor>(accept_strand);
    boost::system::error_code ec;
    acceptor->assign(asio::local::stream_protocol(), *fd, ec);
    if (ec) return Error::from_code(ec);
    close_listener_at_exit(acceptor->native_handle());

    auto [inbox_tx, inbox_rx] = make_queue<ServerMsg>(io_ex, kRouterInbox);
    auto [exit_tx, exit_rx] = make_queue<server_msg::Exit>(io_ex, kUnbounded);
    asio::co_spawn(asio::make_strand(rt->io), forwarder(std::move(exit_rx), inbox_tx),
                   [](std::exception_ptr) {});
    auto [state_tx, state_rx] = make_queue<server_msg::State>(io_ex, kUnbounded);
    asio::co_spawn(asio::make_strand(rt->io), forwarder(std::move(state_rx), inbox_tx),
                   [](std::exception_ptr) {});

    StatePersister persister = StatePersister::spawn(io_ex, state_store, kPersistDebounce);
    auto state = state_store->load();
    PersistState loaded = state ? std::move(state.value()) : PersistState{};
    EventPersister event_persister = EventPersister::spawn(io_ex, event_store, kPersistDebounce);
    auto events = event_store->load();
    EventLogState loaded_events = events ? std::move(events.value()) : EventLogState{};

    RouterStart start{std::move(inbox_rx),
                      inbox_tx,
                      std::move(exit_tx),
                      std::move(state_tx),
                      std::move(persister),
                      std::move(event_persister),
                      std::move(loaded),
                      std::move(loaded_events),
                      now_ms(),
                      [rt] { return rt->surface_loops(); },
                      rt->blocking.get_executor()};

    auto shared = std::make_shared<ServeShared>();
    auto done = shared->done.get_future();
    asio::co_spawn(asio::make_strand(rt->io), router(std::move(start)),
                   [shared, acceptor](std::exception_ptr e) {
                       if (e) {
                           std::string what = "router failed";
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& x) {
                               what = std::string("router failed: ") + x.what();
                           } catch (...) {
                           }
                           shared->finish(Error{what});
                       }
                       shared->router_ended = true;
                       // Wake the accept loop so it notices at once.
                       asio::post(acceptor->get_executor(), [acceptor] {
                           boost::system::error_code ignored;
                           acceptor->cancel(ignored);
                       });
                   });
    asio::co_spawn(asio::make_strand(rt->io), stop_on_signal(inbox_tx), [](std::exception_ptr) {});
    asio::co_spawn(accept_strand, accept_loop(*acceptor, inbox_tx, rt->io, shared),
                   [shared, acceptor](std::exception_ptr e, Result<void> r) {
                       if (e) {
                           shared->finish(Error{"accept loop failed"});
                           return;
                       }
                       boost::system::error_code ignored;
                       close_listener_at_exit(-1);
                       acceptor->close(ignored);
                       shared->finish(std::move(r));
                   });
    inbox_tx = Sender<ServerMsg>();
    rt->start();
    return done.get();
}

}  // namespace vornish::daemon
