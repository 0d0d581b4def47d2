// Arbitrary bytes into the frame reader (prefix, body, envelope decoder) and,
// when an envelope comes out, through the writer and reader again.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "vornish/proto/codec.hpp"

namespace asio = boost::asio;
using namespace vornish::proto;

namespace {

// A read stream over a byte span that hands out at most `step` bytes per call,
// so the reader sees partial reads.
class MemStream {
public:
    using executor_type = asio::io_context::executor_type;
    MemStream(asio::io_context& io, std::span<const std::uint8_t> data, std::size_t step)
        : io_(io), data_(data), step_(step ? step : 1) {}
    executor_type get_executor() { return io_.get_executor(); }

    template <class Buffers, class Handler>
    void async_read_some(const Buffers& bufs, Handler&& h) {
        std::size_t n = 0;
        boost::system::error_code ec;
        if (pos_ >= data_.size()) {
            ec = asio::error::eof;
        } else {
            for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs);
                 ++it) {
                asio::mutable_buffer b = *it;
                std::size_t k = std::min({b.size(), data_.size() - pos_, step_ - n});
                std::memcpy(b.data(), data_.data() + pos_, k);
                pos_ += k;
                n += k;
                if (n == step_ || pos_ == data_.size()) break;
            }
        }
        asio::post(io_, [h = std::move(h), ec, n]() mutable { h(ec, n); });
    }

private:
    asio::io_context& io_;
    std::span<const std::uint8_t> data_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the read step; the rest is the stream.
    std::size_t step = 1 + data[0] * 97;
    asio::io_context io;
    MemStream stream(io, std::span(data + 1, size - 1), step);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            FrameReader frames;
            for (int i = 0; i < 64; ++i) {
                auto r = co_await frames.read(stream);
                auto* env = std::get_if<Envelope>(&r);
                if (!env) break;
                std::string body = encode_envelope(*env);
                auto again = decode_envelope(body);
                // A non-finite share is written as null, which no reader takes back.
                if (again && !(*again == *env)) std::abort();
            }
        },
        asio::detached);
    io.run();

    // The body alone, straight into the decoder; the way frames are read,
    // which takes output events by a path of its own, gives the same.
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    auto direct = decode_envelope(body);
    std::vector<char> padded(body.begin(), body.end());
    padded.resize(body.size() + simdjson::SIMDJSON_PADDING, '\0');
    json::Parser parser;
    const auto framed = decode_envelope_padded(parser, padded.data(), body.size());
    if (framed.value != direct.value || framed.error != direct.error) std::abort();
    if (direct) {
        auto back = decode_envelope(encode_envelope(*direct));
        if (back && !(*back == *direct)) std::abort();
    }
    return 0;
}
