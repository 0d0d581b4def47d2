/*
 * Carries messages over a Unix stream socket as frames: a four-byte length, highest byte first,
 * then the body. FrameReader keeps its unread bytes between `pos_` and `have_`; read_some() adds
 * at the end and take() cuts whole frames from the front. next() alternates the two until a frame
 * is complete, the time is up or the connection ends. A body it returns is a view into the buffer,
 * good only until the next read.
 */
#include "vornish/test/frames.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vornish::test {

int connect_unix(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // The kernel may accept only part, hence the loop. MSG_NOSIGNAL turns a vanished peer into
        // an error instead of a SIGPIPE that would end the test.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string frame(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    // A body of 300 bytes starts with 0, 0, 1, 44.
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out += body;
    return out;
}

FrameReader::FrameReader(std::size_t capacity, std::size_t max_body)
    : buf_(std::max<std::size_t>(capacity, 4096)), max_body_(max_body) {}

std::optional<std::string_view> FrameReader::take() {
    if (too_long_ || have_ - pos_ < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
    const std::size_t len = (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) |
                            (std::size_t(p[2]) << 8) | std::size_t(p[3]);
    if (len > max_body_) {
        // Remembered, because without skipping that body there is no telling where the next frame
        // starts.
        too_long_ = true;
        return std::nullopt;
    }
    if (have_ - pos_ - 4 < len) {
        // Header included, so that read_some() can make room for the whole frame.
        want_ = 4 + len;
        return std::nullopt;
    }
    std::string_view body(buf_.data() + pos_ + 4, len);
    pos_ += 4 + len;
    want_ = 0;
    return body;
}

bool FrameReader::read_some(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_ms);
    // True means the connection may still be used, not that bytes came: an interrupted or expired
    // wait counts too, and next() checks the time itself.
    if (r < 0) return errno == EINTR;
    if (r == 0) return true;
    // Move what is left to the front once most of the buffer is spent, and
    // grow it for a frame larger than the room there is.
    if (pos_ > 0 && (have_ == pos_ || pos_ > buf_.size() / 2)) {
        // The two ranges may overlap, so memcpy would not do.
        std::memmove(buf_.data(), buf_.data() + pos_, have_ - pos_);
        have_ -= pos_;
        pos_ = 0;
    }
    // With a 4096-byte buffer, `pos_` at 0 and a body of 100000, `want_` is 100004 and the buffer
    // grows to 165540.
    if (want_ > buf_.size() - pos_) buf_.resize(pos_ + want_ + 65536);
    // Reads until the socket is empty or the buffer full (then the frames in
    // it are taken first).
    while (have_ < buf_.size()) {
        const std::size_t room = buf_.size() - have_;
        const ssize_t n = ::recv(fd, buf_.data() + have_, room, MSG_DONTWAIT);
        // The peer has closed; bytes received earlier stay in the buffer for take().
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        have_ += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < room) break;  // the socket is empty for now
    }
    return true;
}

bool FrameReader::fill(int fd, std::chrono::milliseconds wait) {
    return read_some(fd, static_cast<int>(wait.count()));
}

std::optional<std::string_view> FrameReader::next(
    int fd, std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        if (auto body = take()) return body;
        if (too_long_) return std::nullopt;
        int wait_ms = -1;
        if (timeout) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of giving up early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            wait_ms = static_cast<int>(left.count());
        }
        // A frame that came whole just before the end still counts.
        if (!read_some(fd, wait_ms)) return take();
    }
}

}  // namespace vornish::test
