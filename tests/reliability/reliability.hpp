#pragma once
// Shared pieces of the reliability suite: the run's length and seed, the
// daemon's memory and descriptors as /proc shows them, and a client that
// keeps up with heavy output without parsing every frame.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vornish/test/daemon_client.hpp"
#include "vornish/test/frames.hpp"

namespace vornish::reliability {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long each scenario runs; set once by main from --short / --minutes.
struct Budget {
    bool long_form = false;
    std::chrono::seconds soak{40};
    int crash_rounds = 8;
    int disk_rounds = 10;
    std::chrono::seconds slow_reader{3};
    std::uint64_t seed = 0;
};
Budget& budget();

// A generator for one part of the run; the same seed gives the same choices.
inline std::mt19937_64 rng_for(std::uint64_t salt) {
    return std::mt19937_64(budget().seed * 0x9E3779B97F4A7C15ull + salt);
}

// VmRSS of `pid` in KiB; none once the process is gone.
inline std::optional<long> rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return std::nullopt;
}

// Open descriptors of `pid`; -1 once the process is gone.
inline int fd_count(pid_t pid) {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

using test::connect_unix;
using test::frame;
using test::request_body;
using test::send_all;

// A client for many frames: output events are counted, not parsed; responses
// are parsed and kept by id until taken.
class FastClient {
public:
    explicit FastClient(const fs::path& sock) : fd_(connect_unix(sock)) {}
    ~FastClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    FastClient(const FastClient&) = delete;
    FastClient& operator=(const FastClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool broken() const { return broken_; }

    bool send_raw(const std::string& bytes) { return send_all(fd_, bytes); }
    std::uint64_t send(const std::string& cmd, const std::optional<Json>& args = std::nullopt) {
        std::uint64_t id = next_id_++;
        send_raw(frame(request_body(id, cmd, args)));
        return id;
    }

    // No more bytes from this side; the daemon sees the end of the stream.
    void end_writing() { ::shutdown(fd_, SHUT_WR); }

    // Reads (and keeps) what comes until the daemon closes the connection;
    // false when it is still open at the deadline.
    bool wait_closed(std::chrono::milliseconds timeout) {
        auto end = SteadyClock::now() + timeout;
        while (SteadyClock::now() < end)
            if (!pump(100ms)) return true;
        return false;
    }

    // Reads what the socket holds, waiting at most `wait` for the first byte.
    // False on end of stream or error.
    bool pump(std::chrono::milliseconds wait) {
        const bool open = in_.fill(fd_, wait);
        while (auto body = in_.take()) on_frame(*body);
        if (!open) broken_ = true;
        return open;
    }

    // The response to `id`, waiting up to `timeout`; none when it did not come.
    std::optional<Json> take(std::uint64_t id, std::chrono::milliseconds timeout) {
        auto end = SteadyClock::now() + timeout;
        for (;;) {
            if (auto it = responses_.find(id); it != responses_.end()) {
                Json j = std::move(it->second);
                responses_.erase(it);
                return j;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
            if (left.count() <= 0 || broken_) return std::nullopt;
            if (!pump(std::min(left, std::chrono::milliseconds(200)))) return std::nullopt;
        }
    }

    // Waits for `id` and says whether the answer was ok.
    bool ok(std::uint64_t id, std::chrono::milliseconds timeout = 30s) {
        auto r = take(id, timeout);
        return r && r->value("ok", false);
    }
    std::optional<Json> request(const std::string& cmd,
                                const std::optional<Json>& args = std::nullopt,
                                std::chrono::milliseconds timeout = 30s) {
        return take(send(cmd, args), timeout);
    }

    std::uint64_t output_frames() const { return output_frames_; }
    std::uint64_t output_bytes() const { return output_bytes_; }
    std::uint64_t other_events() const { return other_events_; }
    // Ids answered more than once, or answered without being asked.
    const std::vector<std::uint64_t>& strays() const { return strays_; }
    std::uint64_t answered() const { return answered_; }

private:
    void on_frame(std::string_view body) {
        std::string_view head = body.substr(0, 64);
        if (head.find("\"evt\":\"output\"") != std::string_view::npos) {
            ++output_frames_;
            output_bytes_ += body.size();
            return;
        }
        if (head.find("\"kind\":\"res\"") == std::string_view::npos) {
            ++other_events_;
            return;
        }
        Json j = Json::parse(body, nullptr, false);
        std::uint64_t id = j.value("id", std::uint64_t(0));
        ++answered_;
        if (id == 0 || id >= next_id_ || seen_.count(id)) {
            strays_.push_back(id);
            return;
        }
        seen_.insert(id);
        responses_.emplace(id, std::move(j));
    }

    int fd_ = -1;
    bool broken_ = false;
    std::uint64_t next_id_ = 1;
    test::FrameReader in_{1 << 20};
    std::map<std::uint64_t, Json> responses_;
    std::set<std::uint64_t> seen_;
    std::vector<std::uint64_t> strays_;
    std::uint64_t output_frames_ = 0, output_bytes_ = 0, other_events_ = 0, answered_ = 0;
};

}  // namespace vornish::reliability
