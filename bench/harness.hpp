// Process and client helpers shared by the benchmark programs that run the
// real daemon: a temporary HOME, the daemon in it, a blocking client that
// decodes every frame through vornish-proto, and running a command.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vornish/proto/codec.hpp"
#include "vornish/proto/message.hpp"
#include "vornish/proto/wire.hpp"

extern char** environ;

namespace vornish::bench {

namespace fs = std::filesystem;
namespace proto = vornish::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double secs(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}
inline double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
// The nearest-rank percentile `p` (0..100).
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto rank = static_cast<std::size_t>(p / 100 * double(v.size()) + 0.999999);
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

struct TempDir {
    fs::path dir;
    TempDir() {
        char tmpl[] = "/tmp/vornish-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

class Daemon {
public:
    Daemon(const fs::path& bin, const fs::path& home) : home_(home) {
        std::vector<std::string> env_text = {"HOME=" + home.string(),
                                             "VORNISH_SOCK=" + sock().string(),
                                             "VORNISH_LOCK=" + (home / "daemon.lock").string(),
                                             "VORNISH_SHELL=/bin/sh",
                                             "SHELL=/bin/sh",
                                             "PATH=/usr/local/bin:/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string b = bin.string();
        char* argv[] = {b.data(), nullptr};
        std::string out = (home / "daemon.out").string(), err = (home / "daemon.err").string();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        started_ = Clock::now();
        if (::posix_spawn(&pid_, b.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    fs::path sock() const { return home_ / "sock"; }

    // Time from the spawn until a connection is accepted; none on failure.
    std::optional<Clock::duration> wait_listening(Clock::duration timeout = 10s) {
        const auto end = started_ + timeout;
        while (Clock::now() < end) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::strncpy(a.sun_path, sock().c_str(), sizeof(a.sun_path) - 1);
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            const auto at = Clock::now();
            ::close(fd);
            if (ok) return at - started_;
            int st;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(200us);
        }
        return std::nullopt;
    }

private:
    fs::path home_;
    pid_t pid_ = -1;
    Clock::time_point started_;
};

// ---- a blocking client that decodes every frame through vornish-proto ------------------

class Client {
public:
    explicit Client(const fs::path& sock) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sock.c_str(), sizeof(a.sun_path) - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        buf_.resize(4 << 20);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }

    std::uint64_t send(proto::Cmd cmd) {
        const std::uint64_t id = next_id_++;
        std::string body;
        (void)proto::encode_body(proto::Envelope{proto::Req{id, std::move(cmd)}}, body);
        const auto n = static_cast<std::uint32_t>(body.size());
        std::string frame{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        frame += body;
        std::size_t off = 0;
        while (off < frame.size()) {
            ssize_t w = ::send(fd_, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return id;
            off += static_cast<std::size_t>(w);
        }
        return id;
    }

    // The next decoded envelope; none on end of stream, a bad frame or timeout.
    std::optional<proto::Envelope> next(Clock::duration timeout = 15s) {
        const auto end = Clock::now() + timeout;
        for (;;) {
            if (have_ - pos_ >= 4) {
                const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
                const std::size_t len = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) |
                                        (std::size_t(p[2]) << 8) | std::size_t(p[3]);
                if (have_ - pos_ >= 4 + len) {
                    body_.resize(len + simdjson::SIMDJSON_PADDING);
                    std::memcpy(body_.data(), buf_.data() + pos_ + 4, len);
                    std::memset(body_.data() + len, 0, simdjson::SIMDJSON_PADDING);
                    pos_ += 4 + len;
                    auto d = proto::decode_body(body_, len);
                    if (auto* e = std::get_if<proto::Envelope>(&d)) return std::move(*e);
                    std::fprintf(stderr, "bench: undecodable frame\n");
                    return std::nullopt;
                }
                if (4 + len > buf_.size()) buf_.resize(4 + len + 65536);
            }
            if (pos_ > 0 && (have_ == pos_ || pos_ > buf_.size() / 2)) {
                std::memmove(buf_.data(), buf_.data() + pos_, have_ - pos_);
                have_ -= pos_;
                pos_ = 0;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd pf{fd_, POLLIN, 0};
            if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            ssize_t got = ::recv(fd_, buf_.data() + have_, buf_.size() - have_, 0);
            if (got <= 0) return std::nullopt;
            have_ += static_cast<std::size_t>(got);
        }
    }

    // Sends a request and returns its response; the events before it go to `on_evt`.
    template <class F>
    std::optional<proto::Res> request(proto::Cmd cmd, F&& on_evt) {
        const std::uint64_t id = send(std::move(cmd));
        for (;;) {
            auto env = next();
            if (!env) return std::nullopt;
            if (auto* r = std::get_if<proto::Res>(&*env); r && r->id == id) return std::move(*r);
            if (auto* e = std::get_if<proto::Evt>(&*env)) on_evt(*e);
        }
    }
    std::optional<proto::Res> request(proto::Cmd cmd) {
        return request(std::move(cmd), [](const proto::Evt&) {});
    }

private:
    int fd_ = -1;
    std::uint64_t next_id_ = 1;
    std::vector<char> buf_;
    std::size_t pos_ = 0, have_ = 0;
    std::vector<char> body_;
};

inline std::string must_ok(const std::optional<proto::Res>& r, const char* what) {
    if (!r || !r->ok) {
        std::fprintf(stderr, "bench: %s failed: %s\n", what,
                     r && r->error ? (r->error->code + " " + r->error->msg).c_str() : "no answer");
        std::exit(2);
    }
    return r->data.is_null() ? std::string() : r->data.dump();
}

inline std::string open_workspace(Client& c, const fs::path& path) {
    auto r = c.request(proto::Cmd{proto::cmd::Open{path.string()}});
    must_ok(r, "open");
    return r->data.at("workspace_id").get<std::string>();
}

inline std::string new_surface(Client& c, const std::string& wid,
                               std::optional<std::string> command, std::vector<std::string> args,
                               std::uint16_t cols, std::uint16_t rows) {
    auto r = c.request(
        proto::Cmd{proto::cmd::NewSurface{wid, std::move(command), std::move(args), cols, rows}});
    must_ok(r, "new_surface");
    return r->data.at("surface_id").get<std::string>();
}

// Runs a program from PATH with stdin and stdout on /dev/null: its exit status, -1 if none.
inline int run_cmd(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        return -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One figure for bench/report.sh: "metric NAME VALUE", beside the prose lines.
inline void metric(const char* name, double value) {
    std::printf("metric %s %.6g\n", name, value);
}

}  // namespace vornish::bench
