#pragma once
// Length-prefixed frames: a 4-byte big-endian body length, then the compact
// JSON of one envelope.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "vornish/proto/message.hpp"
#include "vornish/proto/wire.hpp"

namespace vornish::proto {

// Bytes of a frame's length prefix.
inline constexpr std::size_t FRAME_PREFIX_LEN = 4;

// Largest body a frame may carry, inclusive.
inline constexpr std::uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;

// A failed frame operation. No text of its own: callers only tell the cases apart.
struct CodecError {
    enum class Kind : std::uint8_t { Io, Json, TooLarge };
    Kind kind = Kind::Io;
    boost::system::error_code io;  // Io
    std::string json;              // Json: the reader's or writer's failure
    std::uint32_t length = 0;      // TooLarge: the refused body length (saturated)

    static CodecError io_error(boost::system::error_code ec) { return {Kind::Io, ec, {}, 0}; }
    static CodecError json_error(std::string e) { return {Kind::Json, {}, std::move(e), 0}; }
    static CodecError too_large(std::uint64_t n) {
        return {
            Kind::TooLarge, {}, {}, n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n)};
    }
};

// The peer closed the stream between frames.
struct EndOfStream {};

using ReadOutcome = std::variant<Envelope, EndOfStream, CodecError>;

namespace detail {
inline json::Parser& frame_parser() {
    // Decoding never suspends, so one parser per thread serves every connection on it.
    thread_local json::Parser parser;
    return parser;
}
}  // namespace detail

// Decodes one frame body (not the prefix), which has simdjson's padding
// after it.
inline std::variant<Envelope, CodecError> decode_body(const char* padded, std::size_t len) {
    auto& parser = detail::frame_parser();
    auto r = decode_envelope_padded(parser, padded, len);
    if (len > 1024 * 1024) parser.shrink();
    if (!r) return CodecError::json_error(std::move(r.error));
    return std::move(*r.value);
}

// The body length a frame's prefix gives.
inline std::uint32_t frame_length(const unsigned char* prefix) {
    return (std::uint32_t(prefix[0]) << 24) | (std::uint32_t(prefix[1]) << 16) |
           (std::uint32_t(prefix[2]) << 8) | std::uint32_t(prefix[3]);
}

// Reads the frames of one stream. Each read takes whatever the stream has
// ready, so a frame that arrived whole costs one read, and frames that
// arrived together cost one between them. End of stream inside a prefix is a
// clean end; inside a body it is an I/O failure. A length is checked before
// any memory is reserved for it, and the buffer grows as the bytes arrive.
class FrameReader {
public:
    template <class Stream>
    boost::asio::awaitable<ReadOutcome> read(Stream& stream) {
        namespace asio = boost::asio;
        for (;;) {
            const std::size_t have = end_ - start_;
            std::size_t need = FRAME_PREFIX_LEN;
            if (have >= FRAME_PREFIX_LEN) {
                const std::uint32_t len =
                    frame_length(reinterpret_cast<const unsigned char*>(buf_.data() + start_));
                if (len > MAX_FRAME_LEN) co_return CodecError::too_large(len);
                need += len;
                if (have >= need) co_return take(len);
            }
            make_room(need);
            auto [ec, got] = co_await asio::async_read(
                stream,
                asio::buffer(buf_.data() + end_, buf_.size() - simdjson::SIMDJSON_PADDING - end_),
                asio::transfer_at_least(1), asio::as_tuple(asio::use_awaitable));
            end_ += got;
            if (got > 0 && !ec) continue;
            if (end_ - start_ >= need) continue;  // the last frame came with the end
            if (ec == asio::error::eof && end_ - start_ < FRAME_PREFIX_LEN) co_return EndOfStream{};
            co_return CodecError::io_error(ec ? ec : asio::error::eof);
        }
    }

private:
    // Decodes the frame at the front, whose body is `len` bytes.
    ReadOutcome take(std::uint32_t len) {
        char* body = buf_.data() + start_ + FRAME_PREFIX_LEN;
        // The parser reads ahead past the body: the bytes there, possibly the
        // next frame's, are set aside and zeroed while it runs.
        char* tail = body + len;
        std::array<char, simdjson::SIMDJSON_PADDING> kept;
        std::memcpy(kept.data(), tail, kept.size());
        std::memset(tail, 0, kept.size());
        auto decoded = decode_body(body, len);
        std::memcpy(tail, kept.data(), kept.size());
        start_ += FRAME_PREFIX_LEN + len;
        if (start_ == end_) {
            start_ = end_ = 0;
            // A large frame's room goes back once it is read.
            if (buf_.size() > 2 * kChunk) std::vector<char>().swap(buf_);
        }
        if (auto* e = std::get_if<CodecError>(&decoded)) return std::move(*e);
        return std::move(std::get<Envelope>(decoded));
    }

    // Room for the rest of a frame of `need` bytes, or for a chunk if that
    // is more; a body larger than a chunk at most doubles its room as it
    // arrives, so a length alone never reserves memory.
    void make_room(std::size_t need) {
        const std::size_t have = end_ - start_;
        const std::size_t want = std::max(kChunk, std::min(need, 2 * have));
        if (buf_.size() >= start_ + want + simdjson::SIMDJSON_PADDING) return;
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, have);
            start_ = 0;
            end_ = have;
        }
        if (buf_.size() < want + simdjson::SIMDJSON_PADDING)
            buf_.resize(want + simdjson::SIMDJSON_PADDING);
    }

    static constexpr std::size_t kChunk = 64 * 1024;
    std::vector<char> buf_;  // unread bytes in [start_, end_), then room and padding
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Encodes an envelope as a frame body; TooLarge when it would not fit.
inline std::optional<CodecError> encode_body(const Envelope& env, std::string& body) {
    body.clear();
    body.reserve(128);
    encode_envelope(body, env);
    if (body.size() > MAX_FRAME_LEN) return CodecError::too_large(body.size());
    return std::nullopt;
}

// The length prefix of a frame carrying `body`.
inline std::array<unsigned char, FRAME_PREFIX_LEN> frame_prefix(const std::string& body) {
    const auto len = static_cast<std::uint32_t>(body.size());
    return {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
            static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
}

// Offers the frame of an encoded body to a socket without waiting. Returns
// how much of prefix and body it took (FRAME_PREFIX_LEN + body.size() for
// all of it), or -1 with errno set, as a send does.
inline ssize_t send_frame_now(int fd, const std::string& body) {
    auto prefix = frame_prefix(body);
    iovec parts[2] = {{prefix.data(), prefix.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Writes an already encoded body as one frame.
template <class Stream>
boost::asio::awaitable<std::optional<CodecError>> write_body(Stream& stream,
                                                             const std::string& body) {
    namespace asio = boost::asio;
    if (body.size() > MAX_FRAME_LEN) co_return CodecError::too_large(body.size());
    const auto prefix = frame_prefix(body);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(prefix), asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(stream, bufs, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return CodecError::io_error(ec);
    if (n != body.size() + FRAME_PREFIX_LEN) co_return CodecError::io_error(asio::error::eof);
    co_return std::nullopt;
}

// Encodes and writes one envelope. Nothing is written when it is too large.
template <class Stream>
boost::asio::awaitable<std::optional<CodecError>> write_frame(Stream& stream, const Envelope& env) {
    std::string body;
    if (auto err = encode_body(env, body)) co_return err;
    co_return co_await write_body(stream, body);
}

}  // namespace vornish::proto
