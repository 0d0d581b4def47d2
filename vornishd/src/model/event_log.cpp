/*
 * Keeps a bounded queue of event records, oldest first, and numbers them from one rising counter.
 * A restored state is cut to capacity before the counter is worked out from it; appending then
 * takes an id, adds the record and trims the front. Read marks are changed in place and reported
 * by id. A snapshot carries the counter along with the records, so numbering goes on after a
 * restart even when the log was empty.
 */
#include "model/event_log.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <variant>

namespace vornish::daemon {

namespace {
constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();
}

EventLog EventLog::restore(EventLogState state, std::size_t capacity) {
    EventLog log;
    log.capacity_ = capacity;
    std::size_t n = state.records.size();
    // With 1200 saved records and a capacity of 1000 the first 200, the oldest, are skipped.
    std::size_t skip = n > capacity ? n - capacity : 0;
    for (std::size_t i = skip; i < n; ++i) log.records_.push_back(std::move(state.records[i]));

    std::uint64_t candidate = 1;
    bool saturated = false;
    for (const auto& r : log.records_) {
        // Adding one to the largest id would wrap to 0, so it is noted separately.
        if (r.id == kMaxId)
            saturated = true;
        else
            candidate = std::max(candidate, r.id + 1);
    }
    if (saturated) candidate = kMaxId;  // saturate instead of wrapping
    // Saved next_id 5 with kept ids 7 and 9 gives 10; saved next_id 20 with the same ids stays 20.
    log.next_id_ = std::max(state.next_id, candidate);
    if (log.next_id_ == 0) log.next_id_ = 1;
    return log;
}

proto::EventRecord EventLog::append(proto::EventRecord record) {
    auto in_use = [this](std::uint64_t id) {
        return std::any_of(records_.begin(), records_.end(),
                           [id](const proto::EventRecord& r) { return r.id == id; });
    };
    // next_id is past every kept id in practice; a held id is skipped anyway.
    std::uint64_t id = next_id_;
    while (in_use(id) && id != kMaxId) ++id;
    // True only when the largest id is itself held, as the search above stops at a free id or at
    // the top.
    if (in_use(id)) {
        // Exhausted at 2^64-1: the smallest id no kept record carries (never 0).
        std::set<std::uint64_t> used;
        for (const auto& r : records_) used.insert(r.id);
        id = 1;
        for (auto u : used) {
            // Passes over a kept id of 0, which would otherwise end the search at once. With 1, 2
            // and 5 in use, the id climbs to 3 and the loop stops at 5.
            if (u < id) continue;
            if (u != id) break;
            ++id;
        }
        next_id_ = kMaxId;
    } else {
        // The top id is handed out once without moving the counter; the next append finds it held
        // and looks for a gap.
        next_id_ = id == kMaxId ? kMaxId : id + 1;
    }
    record.id = id;
    // Stores a copy, so the numbered record can still be returned if trimming drops it, as with a
    // capacity of 0.
    records_.push_back(record);
    while (records_.size() > capacity_) records_.pop_front();
    return record;
}

std::uint32_t EventLog::unread_count() const {
    std::uint32_t n = 0;
    for (const auto& r : records_)
        if (!r.read) ++n;
    return n;
}

std::vector<proto::EventRecord> EventLog::recent(std::optional<std::uint32_t> limit) const {
    std::size_t n = records_.size();
    if (limit) n = std::min<std::size_t>(n, *limit);
    std::vector<proto::EventRecord> out;
    out.reserve(n);
    for (auto it = records_.rbegin(); it != records_.rend() && out.size() < n; ++it)
        out.push_back(*it);
    return out;
}

std::vector<std::uint64_t> EventLog::mark_read(const proto::MarkReadTarget& target) {
    std::vector<std::uint64_t> changed;
    std::vector<std::uint64_t> wanted;
    if (const auto* ids = std::get_if<proto::mark::Ids>(&target)) {
        wanted = ids->value;
        // binary_search below needs sorted ids. The order and repeats of the request do not show
        // in the result, which follows the log.
        std::sort(wanted.begin(), wanted.end());
    }
    auto matches = [&](const proto::EventRecord& r) {
        return std::visit(
            [&](const auto& t) -> bool {
                using T = std::decay_t<decltype(t)>;
                if constexpr (std::is_same_v<T, proto::mark::All>)
                    return true;
                else if constexpr (std::is_same_v<T, proto::mark::Ids>)
                    return std::binary_search(wanted.begin(), wanted.end(), r.id);
                else
                    return r.surface_id == t.value;
            },
            static_cast<const proto::MarkReadTarget::variant&>(target));
    };
    for (auto& r : records_) {
        // Records already read are left out, so repeating a call returns no ids.
        if (r.read) continue;
        if (matches(r)) {
            r.read = true;
            changed.push_back(r.id);
        }
    }
    return changed;
}

std::vector<std::uint64_t> EventLog::mark_surface_read(const proto::SurfaceId& surface_id) {
    return mark_read(proto::MarkReadTarget{proto::mark::Surface{surface_id}});
}

void EventLog::clear() {
    // The counter stays, so ids handed out before are not given again to new events.
    records_.clear();
}

EventLogState EventLog::snapshot() const {
    EventLogState s;
    s.version = 1;
    s.next_id = next_id_;
    s.records.assign(records_.begin(), records_.end());
    return s;
}

}  // namespace vornish::daemon
