// A scriptable stand-in for vornishd: a framed-socket server on a temporary
// path whose handler decides, per request, what goes back (a reply, output
// first, nothing, a bad frame, or the end of the connection).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "vornish/test/frames.hpp"

namespace vornish::test {

using Plain = nlohmann::json;

// The handler's sending side of one accepted connection. It borrows the descriptor: FakeDaemon
// reads from it in serve() and closes it at the end of stop().
class FakeConn {
public:
    FakeConn(int fd, int index) : fd_(fd), index_(index) {}
    int index() const { return index_; }  // 0 for the first connection

    // Adds no frame header, so a handler can send a malformed frame. The lock keeps messages whole
    // when several threads send on one connection, and a failed send is ignored because the client
    // may already have gone.
    void send_raw(const std::string& bytes) {
        std::lock_guard lk(m_);
        (void)send_all(fd_, bytes);
    }
    void send(const Plain& msg) { send_raw(frame(msg.dump())); }
    // Echoes the request's id so the client can match the answer. Null data leaves the "data" key
    // out instead of sending a null.
    void reply(const Plain& req, Plain data = nullptr) {
        Plain res{{"kind", "res"}, {"id", req["id"]}, {"ok", true}};
        if (!data.is_null()) res["data"] = std::move(data);
        send(res);
    }
    void fail(const Plain& req, const std::string& code, const std::string& msg) {
        send({{"kind", "res"},
              {"id", req["id"]},
              {"ok", false},
              {"error", {{"code", code}, {"msg", msg}}}});
    }
    void output(const std::string& surface, std::vector<int> bytes) {
        send({{"kind", "evt"},
              {"evt", "output"},
              {"data", {{"surface_id", surface}, {"bytes", bytes}}}});
    }
    // Only shuts the socket down, which ends the blocked read in serve(). The descriptor number
    // stays taken until stop() closes it, so a new connection cannot reuse it meanwhile.
    void close() { ::shutdown(fd_, SHUT_RDWR); }

private:
    std::mutex m_;
    int fd_;
    int index_;
};

class FakeDaemon {
public:
    using Handler = std::function<void(FakeConn&, const Plain& req)>;

    FakeDaemon(std::filesystem::path sock, Handler handler)
        : sock_(std::move(sock)), handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock_.c_str(), sizeof(addr.sun_path) - 1);
        ::unlink(sock_.c_str());
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(listen_fd_, 16);
        accept_thread_ = std::thread([this] { accept_loop(); });
    }
    ~FakeDaemon() { stop(); }

    // Closes the listener and every connection; later connects fail.
    void stop() {
        // Makes a second call harmless, as when a test stops the daemon and the destructor
        // follows. A handler must not call stop(), which joins the thread the handler runs on.
        if (stopped_.exchange(true)) return;
        ::shutdown(listen_fd_, SHUT_RDWR);
        // After this join no connection can be added, so conn_threads_ and fds_ are read below
        // without the lock.
        accept_thread_.join();
        ::close(listen_fd_);
        ::unlink(sock_.c_str());
        {
            // Released before the joins: serve() takes the same mutex to record a request and
            // could otherwise never finish.
            std::lock_guard lk(m_);
            for (auto& c : conns_) c->close();
        }
        for (auto& t : conn_threads_) t.join();
        for (int fd : fds_) ::close(fd);
    }

    std::vector<Plain> requests() const {
        std::lock_guard lk(m_);
        return requests_;
    }
    int connections() const {
        std::lock_guard lk(m_);
        return static_cast<int>(conns_.size());
    }
    // Counts requests over all connections and returns false on time-out. A request is recorded
    // before its handler runs, so true does not mean it was answered.
    bool wait_requests(std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
    }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lk(m_);
            // Catches a connection accepted just as stop() began.
            if (stopped_) {
                ::close(fd);
                return;
            }
            conns_.push_back(std::make_unique<FakeConn>(fd, static_cast<int>(conns_.size())));
            fds_.push_back(fd);
            FakeConn* conn = conns_.back().get();
            conn_threads_.emplace_back([this, fd, conn] { serve(fd, *conn); });
        }
    }
    void serve(int fd, FakeConn& conn) {
        FrameReader frames;
        while (auto body = frames.next(fd, std::nullopt)) {
            Plain req = Plain::parse(*body, nullptr, false);
            // Lets a test tell connections apart: requests sent after a first reconnect carry 1.
            req["__conn"] = conn.index();
            {
                std::lock_guard lk(m_);
                requests_.push_back(req);
            }
            cv_.notify_all();
            // Called without m_ held, so a handler may call requests(). Handlers of different
            // connections can run at the same time.
            handler_(conn, req);
        }
    }

    std::filesystem::path sock_;
    Handler handler_;
    int listen_fd_ = -1;
    std::atomic<bool> stopped_{false};
    std::thread accept_thread_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::list<std::unique_ptr<FakeConn>> conns_;
    std::vector<std::thread> conn_threads_;
    std::vector<int> fds_;
    std::vector<Plain> requests_;
};

}  // namespace vornish::test
