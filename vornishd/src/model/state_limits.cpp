/*
 * Applies the size bounds in two ways: new requests are measured and refused, while loaded state
 * is shortened in place. The request checks change nothing, and room_for takes the text size its
 * caller computed. Both cut_to_bounds overloads go through cut and report whether anything was
 * lost.
 */
#include "model/state_limits.hpp"

#include "model/registry.hpp"

namespace vornish::daemon::limits {

namespace {

// Written room of a record around its texts: ids, numbers, keys, a layout node.
constexpr std::size_t kRecordRoom = 512;
constexpr std::size_t kWrittenPerByte = 6;

// Cuts `s` to at most `bound` bytes without splitting a UTF-8 sequence.
bool cut(std::string& s, std::size_t bound) {
    if (s.size() <= bound) return false;
    // s[end] is the first byte dropped; while it is a continuation byte, the cut moves back to the
    // sequence's start. A two-byte character at offsets 1 and 2 with bound 2 leaves one byte.
    std::size_t end = bound;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
    return true;
}

bool cut_args(std::vector<std::string>& args) {
    bool changed = false;
    if (args.size() > kArgCount) {
        args.resize(kArgCount);
        changed = true;
    }
    // One budget is shared in order: arguments of 60 KiB, 10 KiB and 1 KiB become 60 KiB, 4 KiB
    // and empty. Since cut leaves at most `left` bytes, the subtraction cannot wrap.
    std::size_t left = kArgBytes;
    for (auto& a : args) {
        changed |= cut(a, left);
        left -= a.size();
    }
    return changed;
}

}  // namespace

std::optional<std::string> surface_start(const std::optional<std::string>& command,
                                         const std::vector<std::string>& args) {
    if (command && command->size() > kCommand) return "command too long";
    if (args.size() > kArgCount) return "too many args";
    std::size_t bytes = 0;
    for (const auto& a : args) bytes += a.size();
    if (bytes > kArgBytes) return "args too long";
    return std::nullopt;
}

std::size_t surface_text(const std::optional<std::string>& command,
                         const std::vector<std::string>& args, const std::string& cwd) {
    std::size_t bytes = cwd.size() + (command ? command->size() : 0);
    // The extra 4 makes even empty arguments count.
    for (const auto& a : args) bytes += a.size() + 4;
    return bytes;
}

bool room_for(const Registry& registry, std::size_t added_text, std::size_t items) {
    const std::size_t now = proto::to_compact(registry.status()).size();
    // 100 bytes in one record reserve 100 * 6 + 512 = 1112 bytes.
    const std::size_t added = added_text * kWrittenPerByte + items * kRecordRoom;
    return now + added <= kStatus;
}

bool cut_to_bounds(PersistState& state) {
    bool changed = false;
    for (auto& g : state.groups) {
        changed |= cut(g.name, kName);
        changed |= cut(g.color, kColor);
    }
    for (auto& ws : state.workspaces) {
        changed |= cut(ws.path, kPath);
        changed |= cut(ws.name, kName);
        if (ws.group_id) changed |= cut(*ws.group_id, kName);
        for (auto& [sid, spec] : ws.surfaces) {
            (void)sid;
            changed |= cut(spec.command, kCommand);
            if (spec.agent_label) changed |= cut(*spec.agent_label, kCommand);
            changed |= cut(spec.cwd, kPath);
            changed |= cut_args(spec.args);
        }
    }
    return changed;
}

bool cut_to_bounds(EventLogState& events) {
    bool changed = false;
    for (auto& rec : events.records) {
        changed |= cut(rec.workspace_name, kName);
        if (rec.agent_label) changed |= cut(*rec.agent_label, kCommand);
    }
    return changed;
}

}  // namespace vornish::daemon::limits
