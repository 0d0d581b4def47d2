/*
 * Picks the next envelope by scanning one deque from the front, and remembers between calls which
 * surface's output left last.
 */
#include "serving/outbox.hpp"

namespace vornish::daemon {

namespace {

const proto::evt::Output* output_of(const proto::Envelope& env) {
    const auto* evt = std::get_if<proto::Evt>(&env);
    return evt ? std::get_if<proto::evt::Output>(evt) : nullptr;
}

}  // namespace

std::optional<proto::Envelope> Outbox::pop() {
    if (items_.empty()) return std::nullopt;
    auto pick = items_.begin();
    // With last_ at A, the queue A1 A2 B1 sends B1; in A1 X B1, where X is an answer, the scan
    // stops at X and A1 goes.
    if (const auto* first = output_of(*pick); first && last_ && first->surface_id == *last_) {
        // The earliest output of another surface, before any answer or event.
        for (auto it = std::next(pick); it != items_.end(); ++it) {
            const auto* out = output_of(*it);
            if (!out) break;
            if (out->surface_id != *last_) {
                pick = it;
                break;
            }
        }
    }
    // An answer or event leaves last_ unchanged.
    if (const auto* out = output_of(*pick)) last_ = out->surface_id;
    proto::Envelope env = std::move(*pick);
    items_.erase(pick);
    return env;
}

}  // namespace vornish::daemon
