#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vornish/proto/status.hpp"

namespace vornish::core {

using proto::SurfaceState;

// Reads the shell-integration prompt marks (ESC "]133;" payload, ended by BEL
// or ESC "\") out of a surface's raw output. A mark may be split across any
// number of batches; the scanner carries the unfinished part over.
//
// Payloads: "A" idle, "C" work, "D" (optionally ";" and an exit code) done
// for no code, an empty one or "0", error for any other code. Anything else,
// or a payload that is not valid UTF-8, signals nothing.
//
// A payload longer than kMaxPayload bytes is not a mark: its prefix is
// skipped and scanning goes on right after it, so a program that prints the
// prefix and never ends it cannot make the carried-over buffer grow.
class Osc133Scanner {
public:
    static constexpr std::size_t kMaxPayload = 4096;

    // Returns the states of the marks completed by this batch, in order.
    std::vector<SurfaceState> feed(std::string_view bytes);
    std::vector<SurfaceState> feed(std::span<const std::uint8_t> bytes) {
        return feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

    // Bytes carried over to the next batch (an unfinished mark or a partial prefix).
    std::size_t pending_bytes() const { return buffer_.size(); }

private:
    std::string buffer_;
    // Where the terminator search resumes in buffer_ (an unfinished mark has
    // already been searched up to here); 0 when buffer_ holds no mark.
    std::size_t resume_ = 0;
};

// Guesses a state from the bottom lines of the screen of a program that emits
// no prompt marks: a question waiting for an answer is wait, a spinner at the
// end of the last line is work.
class FallbackScanner {
public:
    static std::optional<SurfaceState> scan(std::string_view text);
};

}  // namespace vornish::core
