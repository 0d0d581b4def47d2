#pragma once
// A plain blocking client for the daemon's socket: requests built as JSON,
// every frame read back parsed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornish/test/frames.hpp"

namespace vornish::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// `bytes` in Base64, as `input` requests carry them.
std::string base64(std::string_view bytes);

// The body of a request envelope.
std::string request_body(std::uint64_t id, const std::string& cmd,
                         const std::optional<Json>& args = std::nullopt);

// One frame as received: its text and its parsed form.
struct Frame {
    std::string body;
    Json json;
    bool is_evt(std::string_view name) const {
        return json.value("kind", "") == "evt" && json.value("evt", "") == name;
    }
    bool is_res() const { return json.value("kind", "") == "res"; }
};

class Client {
public:
    explicit Client(const fs::path& sock);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    // The socket, for a test that reads the stream itself rather than frames.
    int descriptor() const { return fd_; }

    void send_raw(const std::string& bytes) { (void)send_all(fd_, bytes); }
    void send_frame(const std::string& body) { send_raw(frame(body)); }

    // Sends a request and returns its id.
    std::uint64_t send(const std::string& cmd, std::optional<Json> args = std::nullopt);

    // The next frame; none on end of stream or when nothing came in time.
    std::optional<Frame> next(std::chrono::milliseconds timeout = 15s);

    // True when the daemon closes the connection without sending anything.
    bool closed_without_reply(std::chrono::milliseconds timeout = 15s);

    // Reads and discards whatever comes until the daemon closes the
    // connection; false when it is still open at the deadline.
    bool drained_until_closed(std::chrono::milliseconds timeout = 15s);

    // Sends a request and gathers every frame up to its response.
    struct Exchange {
        std::vector<Frame> before;  // events that came first
        Frame res;
        bool ok() const { return res.json.value("ok", false); }
        const Json& data() const { return res.json["data"]; }
        std::vector<std::string> event_names() const;
    };
    Exchange request(const std::string& cmd, std::optional<Json> args = std::nullopt);

    // Reads frames until one satisfies `pred`; the frames passed over are kept.
    std::optional<Frame> wait_for(const std::function<bool(const Frame&)>& pred,
                                  std::chrono::milliseconds timeout = 15s,
                                  std::vector<Frame>* skipped = nullptr);

private:
    int fd_ = -1;
    std::uint64_t next_id_ = 1;
    FrameReader reader_;
};

}  // namespace vornish::test
