/*
 * Plays the client's side of the daemon's protocol: a command becomes a numbered JSON request sent
 * in one frame, and answers are read back through one buffered reader. Bytes that arrive along
 * with a frame stay in that reader, so request() and wait_for(), which both loop on next(), lose
 * nothing between calls. The checks for a closed connection must therefore deal with the reader's
 * buffer before they look at the socket.
 */
#include "vornish/test/daemon_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vornish::test {

std::string base64(std::string_view in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as a sum because `in.size() - 2` would wrap for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep bytes above 0x7F from spreading sign bits over their neighbours. "Man"
        // packs to 0x4D616E, read as 19, 22, 5, 46: "TWFu".
        std::uint32_t v =
            (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        for (int k = 3; k >= 0; --k) out += a[(v >> (6 * k)) & 63];
    }
    // A short tail is filled with zero bits and padded to four characters: "M" gives 19, 16 and so
    // "TQ==".
    if (in.size() - i == 1) {
        std::uint32_t v = std::uint8_t(in[i]) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (in.size() - i == 2) {
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string request_body(std::uint64_t id, const std::string& cmd,
                         const std::optional<Json>& args) {
    Json c = {{"cmd", cmd}};
    // Without arguments the key is left out altogether, not sent as null.
    if (args) c["args"] = *args;
    return Json{{"kind", "req"}, {"id", id}, {"cmd", c}}.dump();
}

Client::Client(const fs::path& sock) : fd_(connect_unix(sock)) {}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t Client::send(const std::string& cmd, std::optional<Json> args) {
    std::uint64_t id = next_id_++;
    send_frame(request_body(id, cmd, args));
    return id;
}

std::optional<Frame> Client::next(std::chrono::milliseconds timeout) {
    auto body = reader_.next(fd_, timeout);
    if (!body) return std::nullopt;
    // The body is a view into the reader's buffer, so it is copied before another read can move
    // it. Text that is not JSON gives a discarded value instead of an exception.
    return Frame{std::string(*body), Json::parse(*body, nullptr, false)};
}

bool Client::closed_without_reply(std::chrono::milliseconds timeout) {
    if (!reader_.empty()) return false;  // something came
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;  // an end or a reset, never a byte
}

bool Client::drained_until_closed(std::chrono::milliseconds timeout) {
    // Frames already buffered do not matter here, only whether the end follows.
    reader_.clear();
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
        // Worked out anew each round, so a peer that keeps sending cannot stretch the timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        if (::recv(fd_, buf, sizeof(buf), 0) <= 0) return true;
    }
}

std::vector<std::string> Client::Exchange::event_names() const {
    std::vector<std::string> out;
    for (const auto& f : before)
        if (f.json.value("kind", "") == "evt" && f.json.value("evt", "") != "output")
            out.push_back(f.json.value("evt", ""));
    return out;
}

Client::Exchange Client::request(const std::string& cmd, std::optional<Json> args) {
    std::uint64_t id = send(cmd, std::move(args));
    Exchange ex;
    for (;;) {
        auto f = next();
        if (!f) {
            // Nothing more came: the kind "none" marks the missing reply, and the frames gathered
            // so far stay in `before`.
            ex.res.json = Json{{"kind", "none"}};
            return ex;
        }
        // A reply without an id reads as the largest 64-bit number, so it does not pass for the
        // answer to this request.
        if (f->is_res() && f->json.value("id", std::uint64_t(-1)) == id) {
            ex.res = std::move(*f);
            return ex;
        }
        ex.before.push_back(std::move(*f));
    }
}

std::optional<Frame> Client::wait_for(const std::function<bool(const Frame&)>& pred,
                                      std::chrono::milliseconds timeout,
                                      std::vector<Frame>* skipped) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // The timeout covers the whole search, not each frame. Frames that do not match are used
        // up, and kept only if `skipped` is given.
        if (left.count() <= 0) return std::nullopt;
        auto f = next(left);
        if (!f) return std::nullopt;
        if (pred(*f)) return f;
        if (skipped) skipped->push_back(std::move(*f));
    }
}

}  // namespace vornish::test
