#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vornish/proto/ids.hpp"

namespace vornish::proto {

// What an event record is about. Matched to SurfaceState by name, never by index.
enum class EventKind : std::uint8_t { Done, Wait, Error, Exit };

// One entry of the agent event log.
struct EventRecord {
    std::uint64_t id = 0;
    SurfaceId surface_id;
    WorkspaceId workspace_id;
    std::string workspace_name;
    std::optional<std::string> agent_label;
    EventKind kind = EventKind::Done;
    std::uint64_t ts = 0;
    bool read = false;
    bool operator==(const EventRecord&) const = default;
};

namespace mark {
struct All {
    static constexpr std::string_view wire_name = "all";
    bool operator==(const All&) const = default;
};
struct Ids {
    static constexpr std::string_view wire_name = "ids";
    static constexpr bool newtype = true;
    std::vector<std::uint64_t> value;
    bool operator==(const Ids&) const = default;
};
struct Surface {
    static constexpr std::string_view wire_name = "surface";
    static constexpr bool newtype = true;
    SurfaceId value;
    bool operator==(const Surface&) const = default;
};
}  // namespace mark

// Which records a mark_read request marks as read.
struct MarkReadTarget : std::variant<mark::All, mark::Ids, mark::Surface> {
    using variant::variant;
    bool operator==(const MarkReadTarget& o) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(o);
    }
};

}  // namespace vornish::proto
