#pragma once
// What a client's writer sends next.

#include <cstddef>
#include <deque>
#include <optional>

#include "vornish/proto/message.hpp"

namespace vornish::daemon {

// How many envelopes the writer takes out of a client's queue ahead of
// writing them, so that it can choose among them.
inline constexpr std::size_t kOutboxHeld = 64;

// Everything leaves in the order it came in, except that one surface's output
// may go ahead of another surface's earlier output: the surfaces whose output
// waits take turns, so a flood in one pane delays another pane's echo by a
// batch, not by everything queued. Nothing passes an answer or an event, and
// they pass nothing, so an attach answer stays between the output its screen
// holds and the output after it.
class Outbox {
public:
    void push(proto::Envelope env) { items_.push_back(std::move(env)); }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }

    std::optional<proto::Envelope> pop();

private:
    std::deque<proto::Envelope> items_;
    std::optional<proto::SurfaceId> last_;  // whose output went last
};

}  // namespace vornish::daemon
