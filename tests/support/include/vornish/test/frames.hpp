#pragma once
// The daemon's wire form on a Unix socket, for test clients and stand-in
// servers: connecting, sending whole buffers, and cutting what is read into
// frames (a four-byte big-endian length, then the body).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornish::test {

namespace fs = std::filesystem;

// A socket connected to `path`, or -1 when nothing listens there.
int connect_unix(const fs::path& path);

// Writes all of `bytes`; false once the peer is gone.
bool send_all(int fd, std::string_view bytes);

// `body` with its length in front.
std::string frame(std::string_view body);

// Reads a socket's bytes and hands them back frame by frame; the socket stays
// the caller's.
class FrameReader {
public:
    // `capacity` is the buffer to start with (it grows for larger frames); a
    // frame whose body is longer than `max_body` ends the stream.
    explicit FrameReader(std::size_t capacity = 1 << 16,
                         std::size_t max_body = std::numeric_limits<std::size_t>::max());

    // The next frame's body, reading from `fd` until it is whole; none at the
    // end of the stream, on an error, or once `timeout` has passed (none: no
    // limit). The text holds until the reader reads again.
    std::optional<std::string_view> next(int fd, std::optional<std::chrono::milliseconds> timeout);

    // Waits up to `wait` for bytes and reads what has come, as much as the
    // buffer holds; false at the end of the stream or on an error.
    bool fill(int fd, std::chrono::milliseconds wait);

    // The next frame already read, when a whole one is in; the text holds
    // until the reader reads again.
    std::optional<std::string_view> take();

    // Whether no bytes are waiting beyond the frames handed out.
    bool empty() const { return have_ == pos_; }
    // Drops the bytes read and not handed out.
    void clear() { pos_ = have_ = 0; }

private:
    bool read_some(int fd, int wait_ms);

    std::vector<char> buf_;
    std::size_t pos_ = 0, have_ = 0;
    std::size_t want_ = 0;  // room the frame being read needs
    std::size_t max_body_;
    bool too_long_ = false;
};

}  // namespace vornish::test
