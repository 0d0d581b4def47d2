// Frames over a real Unix socket pair: every boundary of the prefix and body.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "vornish/proto/codec.hpp"

using namespace vornish::proto;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Two connected sockets with their own io_context. The context is declared first so that it is
// destroyed last, after the sockets that use it.
struct Pair {
    asio::io_context io;
    Socket a{io}, b{io};
    Pair() { asio::local::connect_pair(a, b); }
};

// Runs one coroutine to its end on this thread and returns its result, so tests can call the
// asynchronous functions like plain ones.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
        // Thrown inside the handler, the exception leaves through io.run() and reaches the test.
        if (e) std::rethrow_exception(e);
        out = std::move(v);
    });
    // A context that has run out of work stays stopped. Without the restart a second call on the
    // same pair would return at once with `out` still empty.
    io.restart();
    io.run();
    return std::move(*out);
}

// The four-byte big-endian length built by hand, independently of write_frame: 300 is 0x012C and
// gives 00 00 01 2C.
std::string prefix(std::uint32_t n) {
    return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

// Writes raw bytes from a thread (so big payloads don't block the reader), then
// closes the writing side.
void feed(Socket& s, std::string bytes, bool close_after = true) {
    // Errors are taken as codes and ignored: the reader may give up early, as it does on an
    // excessive length, and an exception leaving a thread would end the whole test program.
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    if (close_after) s.shutdown(Socket::shutdown_send, ec);
}

// Sends the bytes, closes the sending side and returns what a fresh reader makes of the first
// frame. The thread is joined before the sockets and the bytes it refers to go away.
ReadOutcome read_raw(const std::string& bytes) {
    Pair p;
    std::thread t([&] { feed(p.a, bytes); });
    FrameReader frames;
    auto out = run(p.io, frames.read(p.b));
    t.join();
    return out;
}

bool is_eof(const ReadOutcome& o) {
    return std::holds_alternative<EndOfStream>(o);
}
// Null when the outcome is not an error. The pointer leads into `o`, so the outcome has to be kept
// in a variable while it is used.
const CodecError* err(const ReadOutcome& o) {
    return std::get_if<CodecError>(&o);
}

}  // namespace

TEST(Frames, PrefixIsBigEndianBodyLength) {
    Pair p;
    // The envelope takes 61 bytes with an empty argument, so 239 more make a body of 300, a length
    // that needs two bytes of the prefix and so shows their order.
    Envelope env = Req{1, cmd::Open{std::string(300 - 61, 'x')}};
    ASSERT_EQ(encode_envelope(env).size(), 300u);
    ASSERT_FALSE(run(p.io, write_frame(p.a, env)));
    std::array<unsigned char, 4> pre{};
    asio::read(p.b, asio::buffer(pre));
    EXPECT_EQ(pre, (std::array<unsigned char, 4>{0x00, 0x00, 0x01, 0x2C}));
}

TEST(Frames, TwoFramesBackToBackReadInOrder) {
    Pair p;
    Envelope e1 = Req{1, cmd::Health{}};
    Envelope e2 = Evt{evt::Output{"s_1", {1, 2, 3}}};
    // Both frames are small enough to wait in the socket's buffer, so they can be written before
    // anything reads.
    ASSERT_FALSE(run(p.io, write_frame(p.a, e1)));
    ASSERT_FALSE(run(p.io, write_frame(p.a, e2)));
    p.a.shutdown(Socket::shutdown_send);
    std::string b1 = encode_envelope(e1), b2 = encode_envelope(e2);
    std::string expected = prefix(b1.size()) + b1 + prefix(b2.size()) + b2;
    std::string got(expected.size(), '\0');
    asio::read(p.b, asio::buffer(got));
    EXPECT_EQ(got, expected);
    // And through the reader.
    Pair q;
    std::thread w([&] { feed(q.a, expected); });
    // One reader serves the whole stream, so whatever it has taken in beyond the first frame is
    // still there for the second.
    FrameReader frames;
    auto r1 = run(q.io, frames.read(q.b));
    auto r2 = run(q.io, frames.read(q.b));
    auto r3 = run(q.io, frames.read(q.b));
    w.join();
    ASSERT_TRUE(std::holds_alternative<Envelope>(r1));
    ASSERT_TRUE(std::holds_alternative<Envelope>(r2));
    EXPECT_EQ(std::get<Envelope>(r1), e1);
    EXPECT_EQ(std::get<Envelope>(r2), e2);
    EXPECT_TRUE(is_eof(r3));
}

TEST(Frames, StreamEndsAtEveryBoundary) {
    std::string body = R"({"kind":"req","id":1,"cmd":{"cmd":"health"}})";
    std::string frame = prefix(body.size()) + body;
    // Zero to three bytes, an incomplete prefix included, count as the end of the stream and not
    // as an error.
    for (std::size_t cut = 0; cut < 4; ++cut)
        EXPECT_TRUE(is_eof(read_raw(frame.substr(0, cut)))) << cut;
    // Once the prefix is complete a body is owed, so no body, one byte of it, or all but its last
    // byte are each an Io error.
    for (std::size_t cut : {std::size_t(4), std::size_t(5), frame.size() - 1}) {
        auto o = read_raw(frame.substr(0, cut));
        ASSERT_TRUE(err(o)) << cut;
        EXPECT_EQ(err(o)->kind, CodecError::Kind::Io) << cut;
    }
    EXPECT_TRUE(std::holds_alternative<Envelope>(read_raw(frame)));
}

TEST(Frames, BodyRules) {
    // Reduces an outcome to a word, so that a wrong kind of failure shows up as "other" and is not
    // mistaken for a JSON error.
    auto kind = [](const std::string& body) {
        auto o = read_raw(prefix(body.size()) + body);
        if (std::holds_alternative<Envelope>(o)) return std::string("envelope");
        return std::string(err(o) && err(o)->kind == CodecError::Kind::Json ? "json" : "other");
    };
    std::string ok = R"({"kind":"req","id":1,"cmd":{"cmd":"health"}})";
    EXPECT_EQ(kind(""), "json");                 // length 0
    EXPECT_EQ(kind(ok + "  \n\t"), "envelope");  // trailing white space
    EXPECT_EQ(kind(" " + ok), "envelope");
    EXPECT_EQ(kind(ok + ok), "json");  // two values
    EXPECT_EQ(kind(ok + "x"), "json");
    EXPECT_EQ(kind(R"({"kind":"req"})"), "json");
    // The parser itself would skip the byte-order mark; parse_padded refuses it beforehand.
    EXPECT_EQ(kind("\xEF\xBB\xBF" + ok), "json");
    // A zero byte counted in the length belongs to the body and is not white space, even though
    // the padding after a body may be zeros too.
    EXPECT_EQ(kind(ok + std::string(1, '\0')), "json");
}

TEST(Frames, LengthLimitIsInclusive) {
    // One more than the limit: refused from the prefix alone.
    auto big = read_raw(prefix(MAX_FRAME_LEN + 1));
    ASSERT_TRUE(err(big));
    EXPECT_EQ(err(big)->kind, CodecError::Kind::TooLarge);
    // The limit is 16777216 bytes, so this is the first length refused.
    EXPECT_EQ(err(big)->length, 16777217u);
    auto huge = read_raw(prefix(0xFFFFFFFFu) + "{}");
    ASSERT_TRUE(err(huge));
    // The largest length a prefix can hold comes back unchanged, neither wrapped nor turned
    // negative.
    EXPECT_EQ(err(huge)->length, 0xFFFFFFFFu);

    // Exactly the limit: written and read back.
    Envelope env = Req{1, cmd::Open{}};
    // The size with an empty argument. The letter 'a' needs no escape, so each one added makes the
    // body exactly one byte longer.
    std::size_t overhead = encode_envelope(env).size();
    env = Req{1, cmd::Open{std::string(MAX_FRAME_LEN - overhead, 'a')}};
    ASSERT_EQ(encode_envelope(env).size(), MAX_FRAME_LEN);
    Pair p;
    std::optional<CodecError> wrote;
    std::optional<ReadOutcome> read;
    // Writer and reader have to take turns on the same context: a body this large does not fit in
    // the socket's buffers, so run() on the write alone would never finish.
    asio::co_spawn(
        p.io, [&]() -> asio::awaitable<void> { wrote = co_await write_frame(p.a, env); },
        asio::detached);
    FrameReader frames;
    asio::co_spawn(
        p.io, [&]() -> asio::awaitable<void> { read = co_await frames.read(p.b); }, asio::detached);
    p.io.run();
    ASSERT_TRUE(read);
    const ReadOutcome& got = *read;
    EXPECT_FALSE(wrote);
    ASSERT_TRUE(std::holds_alternative<Envelope>(got));
    EXPECT_EQ(std::get<Envelope>(got), env);

    // One byte over: nothing is written and the stream stays usable.
    Envelope over = Req{1, cmd::Open{std::string(MAX_FRAME_LEN - overhead + 1, 'a')}};
    auto refused = run(p.io, write_frame(p.a, over));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind, CodecError::Kind::TooLarge);
    EXPECT_EQ(refused->length, MAX_FRAME_LEN + 1);
    // Reading this frame back proves the refusal came before any output: a stray prefix or part of
    // a body would be taken for the start of it.
    ASSERT_FALSE(run(p.io, write_frame(p.a, Envelope{Res::success(3)})));
    auto next = run(p.io, frames.read(p.b));
    ASSERT_TRUE(std::holds_alternative<Envelope>(next));
    EXPECT_EQ(std::get<Envelope>(next), Envelope{Res::success(3)});
}

TEST(Frames, TrickledBodyArrivesWhole) {
    Envelope env = Evt{evt::Output{"s_1", std::vector<std::uint8_t>(200000, 65)}};
    std::string body = encode_envelope(env);
    std::string frame = prefix(body.size()) + body;
    Pair p;
    // The sending side stays open here, so the reader has to stop by the length in the prefix and
    // not by the end of the stream.
    std::thread t([&] {
        // Each 65 is written as "65,", so the frame is about 600000 bytes and goes out in 76
        // pieces, the last one shorter.
        for (std::size_t i = 0; i < frame.size(); i += 7919) {
            asio::write(
                p.a, asio::buffer(frame.data() + i, std::min<std::size_t>(7919, frame.size() - i)));
        }
    });
    FrameReader frames;
    auto got = run(p.io, frames.read(p.b));
    t.join();
    ASSERT_TRUE(std::holds_alternative<Envelope>(got));
    EXPECT_EQ(std::get<Envelope>(got), env);
}

TEST(Frames, WriteToClosedPeerIsIoError) {
    Pair p;
    p.b.close();
    std::optional<CodecError> e;
    // Allows up to three writes for the closed peer to be noticed and stops at the first error.
    for (int i = 0; i < 3 && !e; ++i) e = run(p.io, write_frame(p.a, Envelope{Res::success(1)}));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, CodecError::Kind::Io);
}

// Output events are read by a path of their own when they are in the form the
// encoder writes; every text, in that form or near it, reads exactly as the
// general reader reads it.
TEST(Frames, OutputEventsReadAsTheGeneralReaderReadsThem) {
    const std::string head = R"({"kind":"evt","evt":"output","data":{"surface_id":")";
    // Longer than the 256 characters the plain reader takes, yet valid, so this text must succeed
    // by way of the general reader.
    const std::string long_id(300, 's');
    const std::vector<std::string> texts = {
        head + R"(s_1","bytes":[27,91,65,0,255,9,10,99]}})",
        head + R"(s_1","bytes":[]}})",
        head + R"(S-9_x","bytes":[0]}})",
        head + long_id + R"(","bytes":[1]}})",
        head + R"(s_1","bytes":[256]}})",
        head + R"(s_1","bytes":[1000]}})",
        head + R"(s_1","bytes":[01]}})",
        head + R"(s_1","bytes":[00]}})",
        head + R"(s_1","bytes":[-1]}})",
        head + R"(s_1","bytes":[1.0]}})",
        head + R"(s_1","bytes":[1e2]}})",
        head + R"(s_1","bytes":[1,]}})",
        head + R"(s_1","bytes":[,1]}})",
        head + R"(s_1","bytes":[1 ,2]}})",
        head + R"(s_1","bytes":[1,2]}} )",
        head + R"(s_1","bytes":[1,2]}}x)",
        head + R"(s_1","bytes":[1,2]})",
        head + R"(s_1","bytes":[1,2)",
        head + R"(s_1","bytes":[1,2]},"x":1})",
        head + R"(s\u005f1","bytes":[1]}})",
        head + R"(","bytes":[1]}})",
        head + R"(s_1","bytes":[1],"bytes":[2]}})",
        head + R"(s_1","bytes":["1"]}})",
        R"({"kind":"evt","evt":"output","data":{"bytes":[1],"surface_id":"s_1"}})",
        R"({"kind":"evt","evt":"exit","data":{"surface_id":"s_1","code":0}})",
    };
    // Within long arrays too, at every place among numbers of each length.
    std::vector<std::string> long_texts;
    // Numbers of one, two and three digits mixed, so that the inserted piece falls at varying
    // offsets within the blocks of sixteen bytes that are read at once.
    const std::string numbers = "7,42,255,0,19,200,3,99,100,";
    // Of these only "12" is valid in the encoder's form. The others are too large, have a leading
    // zero, a sign, a space or a stray character, are empty, or close the array too soon.
    for (const std::string piece :
         {"1000", "09", "00", "300", "256", "3a", "-1", "", " 1", "1 ", "\xb9", "1]", "12"}) {
        for (std::size_t at = 0; at <= numbers.size(); ++at) {
            // Inserts only at the start or right after a comma, never inside a number: ten places
            // for each of the 13 pieces, 130 texts in all.
            if (at > 0 && numbers[at - 1] != ',') continue;
            long_texts.push_back(head + R"(s_1","bytes":[)" + numbers + numbers.substr(0, at) +
                                 piece + "," + numbers + "1]}}");
        }
    }
    json::Parser parser;
    // Reads `text` as frames are read and as the general reader does: the same.
    auto same_as_general = [&](const std::string& text) {
        std::vector<char> padded(text.begin(), text.end());
        // decode_envelope_padded needs these readable bytes after the text; the length it is given
        // leaves them out.
        padded.resize(text.size() + simdjson::SIMDJSON_PADDING, '\0');
        const auto fast = decode_envelope_padded(parser, padded.data(), text.size());
        const auto general = decode_envelope(text);
        EXPECT_EQ(fast.value, general.value) << text;
        // Error texts must match as well, so a text the plain reader declines has to fail with the
        // general reader's own words.
        EXPECT_EQ(fast.error, general.error) << text;
    };
    for (const auto& text : long_texts) {
        same_as_general(text);
        // Only the valid number is in the encoder's form.
        EXPECT_EQ(read_plain_output_event(text).has_value(), text.find(",12,7") != text.npos)
            << text;
    }
    int read_plain = 0;
    for (const auto& text : texts) {
        same_as_general(text);
        if (read_plain_output_event(text)) ++read_plain;
    }
    EXPECT_EQ(read_plain, 3) << "the first three are in the encoder's form";
    // And the encoder's own output of every byte value comes back whole.
    std::vector<std::uint8_t> all(256);
    for (int b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
    const Envelope env = Evt{evt::Output{"s_42", all}};
    const std::string body = encode_envelope(env);
    std::vector<char> padded(body.begin(), body.end());
    padded.resize(body.size() + simdjson::SIMDJSON_PADDING, '\0');
    const auto back = decode_envelope_padded(parser, padded.data(), body.size());
    ASSERT_TRUE(back.value) << back.error;
    EXPECT_EQ(*back.value, env);
    // The comparison above would also pass by way of the general reader. This line fails if the
    // encoder's form and the plain reader's ever drift apart.
    EXPECT_TRUE(read_plain_output_event(body));
}

// Frames of every size, written in pieces of every kind of step: small ones
// sharing a read, large ones spanning many, each frame's neighbour left whole.
TEST(Frames, FramesInAnySplitReadBackInOrder) {
    std::vector<Envelope> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back(Req{std::uint64_t(i), cmd::Health{}});
        // Adds an output event after requests 7, 57, 107 and so on, six in all with 40000 or 80000
        // bytes each, so large frames sit between small ones.
        if (i % 50 == 7)
            sent.push_back(
                Evt{evt::Output{"s_" + std::to_string(i),
                                std::vector<std::uint8_t>(20000 * (i % 4 + 1), 'a' + i % 26)}});
    }
    std::string stream;
    for (const auto& e : sent) {
        std::string body = encode_envelope(e);
        stream += prefix(body.size()) + body;
    }
    // Three bytes is less than a prefix, 4093 and 65537 fall at shifting places within frames, and
    // the last step sends everything in one write.
    for (std::size_t step :
         {std::size_t(3), std::size_t(4093), std::size_t(65537), stream.size()}) {
        SCOPED_TRACE(step);
        Pair p;
        std::thread t([&] {
            for (std::size_t i = 0; i < stream.size(); i += step)
                asio::write(p.a,
                            asio::buffer(stream.data() + i, std::min(step, stream.size() - i)));
            // Closing the sending side is what lets the reading loop below end.
            p.a.shutdown(Socket::shutdown_send);
        });
        FrameReader frames;
        std::size_t n = 0;
        for (;; ++n) {
            auto got = run(p.io, frames.read(p.b));
            if (is_eof(got)) break;
            ASSERT_TRUE(std::holds_alternative<Envelope>(got)) << n;
            // Keeps sent[n] within bounds should the reader produce more frames than were sent.
            ASSERT_LT(n, sent.size());
            EXPECT_EQ(std::get<Envelope>(got), sent[n]) << n;
        }
        t.join();
        // Catches frames lost at the end, which the comparisons inside the loop would not notice.
        EXPECT_EQ(n, sent.size());
    }
}
