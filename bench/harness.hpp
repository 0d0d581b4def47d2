// What the benchmark programs that run the real daemon share beside the test
// support (temporary homes, the daemon process, frames): timing figures, a
// blocking client that decodes every frame through vornish-proto, a few
// requests, and running a command.
#pragma once

#include <fcntl.h>
#include <spawn.h>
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
#include <vector>

#include <nlohmann/json.hpp>

#include "vornish/proto/codec.hpp"
#include "vornish/proto/message.hpp"
#include "vornish/proto/wire.hpp"
#include "vornish/test/daemon_process.hpp"
#include "vornish/test/env.hpp"
#include "vornish/test/frames.hpp"
#include "vornish/test/temp_dir.hpp"

extern char** environ;

namespace vornish::bench {

namespace fs = std::filesystem;
namespace proto = vornish::proto;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::daemon_binary;
using test::DaemonProcess;
using test::TempDir;
using test::TempHome;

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

// ---- a blocking client that decodes every frame through vornish-proto ------------------

class Client {
public:
    explicit Client(const fs::path& sock) : fd_(test::connect_unix(sock)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool connected() const { return fd_ >= 0; }

    std::uint64_t send(proto::Cmd cmd) {
        const std::uint64_t id = next_id_++;
        std::string body;
        (void)proto::encode_body(proto::Envelope{proto::Req{id, std::move(cmd)}}, body);
        (void)test::send_all(fd_, test::frame(body));
        return id;
    }

    // The next decoded envelope; none on end of stream, a bad frame or timeout.
    std::optional<proto::Envelope> next(Clock::duration timeout = 15s) {
        auto body =
            frames_.next(fd_, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
        if (!body) return std::nullopt;
        // The decoder reads the body with simdjson's padding after it.
        body_.resize(body->size() + simdjson::SIMDJSON_PADDING);
        std::memcpy(body_.data(), body->data(), body->size());
        std::memset(body_.data() + body->size(), 0, simdjson::SIMDJSON_PADDING);
        auto d = proto::decode_body(body_.data(), body->size());
        if (auto* e = std::get_if<proto::Envelope>(&d)) return std::move(*e);
        std::fprintf(stderr, "bench: undecodable frame\n");
        return std::nullopt;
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
    test::FrameReader frames_{4 << 20};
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
