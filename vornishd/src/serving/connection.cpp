#include "serving/connection.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "direct_output.hpp"
#include "serving/outbox.hpp"
#include "vornish/proto/codec.hpp"

namespace vornish::daemon {

namespace {

std::atomic<std::uint64_t> g_exit_client{0};  // client id + 1; 0 = not armed
std::atomic<std::uint64_t> g_exit_request{0};
std::atomic<int> g_listener{-1};

ServerMsg request_msg(proto::Req& req, std::uint64_t client, const Sender<proto::Envelope>& out) {
    server_msg::Request r;
    r.cmd = std::move(req.cmd);
    r.id = req.id;
    r.client = client;
    r.reply = out;
    return ServerMsg{std::move(r)};
}
ServerMsg connect_msg(std::uint64_t client, const Sender<proto::Envelope>& out,
                      std::shared_ptr<ClientLink> link) {
    return ServerMsg{server_msg::Connect{client, out, std::move(link)}};
}
ServerMsg disconnect_msg(std::uint64_t client) {
    return ServerMsg{server_msg::Disconnect{client}};
}
proto::Envelope too_large(std::uint64_t id) {
    return proto::Envelope{proto::Res::failure(id, "INTERNAL", "response too large")};
}

bool is_exit_reply(std::uint64_t client, const proto::Envelope& env) {
    if (g_exit_client.load() != client + 1) return false;
    const auto* res = std::get_if<proto::Res>(&env);
    return res != nullptr && res->id == g_exit_request.load();
}

// Shared by the reader and the writer of one connection; both run on the
// socket's strand.
struct Conn {
    explicit Conn(UnixSocket s) : socket(std::move(s)) { link->fd = socket.native_handle(); }
    // Surfaces stop writing before the descriptor can be closed and reused.
    ~Conn() { forget_socket(); }
    void forget_socket() {
        std::lock_guard lk(link->m);
        link->fd = -1;
    }
    UnixSocket socket;
    // What goes out, taken by the writer. Closing it (the reader does at the
    // connection's end) stops the writer and makes every later send fail.
    Receiver<proto::Envelope> outbound;
    std::shared_ptr<ClientLink> link = std::make_shared<ClientLink>();
};

asio::awaitable<void> writer(std::shared_ptr<Conn> conn, std::uint64_t client) {
    std::string body;
    Outbox box;
    ClientLink& link = *conn->link;
    for (;;) {
        if (box.empty()) {
            // Idle: a surface may write to the socket itself until something
            // comes. With all that was queued written, output lost before is
            // told first.
            {
                std::lock_guard lk(link.m);
                if (conn->outbound.empty()) {
                    for (auto& notice : take_lost(link)) box.push(std::move(notice));
                    link.idle = box.empty();
                }
            }
            if (box.empty()) {
                std::optional<proto::Envelope> next = co_await conn->outbound.recv();
                {
                    std::lock_guard lk(link.m);
                    link.idle = false;
                }
                if (!next) co_return;  // every sender gone, or closed
                box.push(std::move(*next));
            }
        }
        // What else waits joins it, so the writer can choose among them.
        for (bool closed = false; box.size() < kOutboxHeld;) {
            std::optional<proto::Envelope> more = conn->outbound.try_recv(closed);
            if (!more) break;
            box.push(std::move(*more));
        }
        std::optional<proto::Envelope> env = box.pop();
        bool exit_after = is_exit_reply(client, *env);
        if (auto err = proto::encode_body(*env, body)) {
            // A response that cannot fit is still answered; an event is dropped.
            if (const auto* res = std::get_if<proto::Res>(&*env)) {
                body = proto::encode_envelope(too_large(res->id));
            } else {
                continue;
            }
        }
        auto failed = co_await proto::write_body(conn->socket, body);
        if (exit_after) end_process(0);
        if (failed) {
            conn->forget_socket();
            (void)conn->outbound.close();  // every later send fails at once
            co_return;
        }
    }
}

asio::awaitable<void> reader(std::shared_ptr<Conn> conn, std::uint64_t client,
                             Sender<ServerMsg> inbox) {
    auto queue = make_queue<proto::Envelope>(conn->socket.get_executor(), kClientQueue);
    Sender<proto::Envelope> out_tx = std::move(queue.first);
    conn->outbound = std::move(queue.second);
    conn->link->tx = out_tx;

    ServerMsg connect = connect_msg(client, out_tx, conn->link);
    co_await inbox.send(std::move(connect));
    asio::co_spawn(conn->socket.get_executor(), writer(conn, client), [conn](std::exception_ptr) {
        // The writer has no failure to report: it simply stops.
    });

    proto::FrameReader frames;
    for (;;) {
        auto outcome = co_await frames.read(conn->socket);
        auto* env = std::get_if<proto::Envelope>(&outcome);
        if (env == nullptr) break;  // clean end or a frame that does not decode
        auto* req = std::get_if<proto::Req>(env);
        if (req == nullptr) continue;  // responses and events from a client mean nothing
        ServerMsg msg = request_msg(*req, client, out_tx);
        co_await inbox.send(std::move(msg));
    }

    ServerMsg disconnect = disconnect_msg(client);
    co_await inbox.send(std::move(disconnect));
    (void)conn->outbound.close();
    boost::system::error_code ignored;
    conn->socket.cancel(ignored);
}

}  // namespace

void handle_client(UnixSocket socket, std::uint64_t client, Sender<ServerMsg> inbox) {
    auto conn = std::make_shared<Conn>(std::move(socket));
    auto ex = conn->socket.get_executor();
    asio::co_spawn(ex, reader(conn, client, std::move(inbox)), [conn](std::exception_ptr e) {
        // Only memory exhaustion can throw here; the connection then just closes.
        if (e) {
            conn->forget_socket();
            (void)conn->outbound.close();
            boost::system::error_code ignored;
            conn->socket.close(ignored);
        }
    });
}

void exit_after_reply(std::uint64_t client, std::uint64_t request_id) {
    g_exit_request.store(request_id);
    g_exit_client.store(client + 1);
}

void close_listener_at_exit(int fd) {
    g_listener.store(fd);
}

void end_process(int status) {
    // The kernel releases an exiting process's descriptors newest first, so
    // clients would see their connections end while the listener still took
    // new ones, which then die unanswered. Closing it first means that a
    // client that saw the end finds nobody listening.
    if (int fd = g_listener.exchange(-1); fd >= 0) ::close(fd);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace vornish::daemon
