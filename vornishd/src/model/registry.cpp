/*
 * Holds the daemon's groups and workspaces, with surface specs stored inside their workspace,
 * while live handles and surface states sit in separate tables keyed by surface id. Views join the
 * three. Ids of every kind draw on one counter, and a path index makes opening the same folder
 * twice give the same workspace. Only groups and workspaces are persisted; restoring them empties
 * the live and state tables and works the counter out again from the largest id found.
 */
#include "model/registry.hpp"

#include <climits>
#include <cstdlib>
#include <limits>
#include <set>
#include <tuple>

#include "text_util.hpp"
#include "vornish/core/ops.hpp"

namespace vornish::daemon {

namespace {

constexpr std::uint64_t kMaxNumber = std::numeric_limits<std::uint64_t>::max();

// The operating system's canonical path, or none (missing folder, NUL inside).
std::optional<std::string> canonical(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // Given a null buffer, realpath allocates the result itself, and it has to be released with
    // free.
    char* r = ::realpath(path.c_str(), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(r);
    std::free(r);
    return out;
}

// The last normal component of a path: empty and "." components are
// skipped; none when there is no component or the last is "..".
std::optional<std::string_view> last_component(std::string_view p) {
    // "/srv/app/." gives "app", while "/" and "/srv/.." give none. The result points into `p`, so
    // the caller's string must outlive it.
    std::optional<std::string_view> last;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view c = p.substr(i, j - i);
        if (!c.empty() && c != ".") last = c;
        i = j + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

// Sort key for equal-order tie breaking: the id number, ids
// without one after every numbered id, then the text itself.
std::tuple<std::uint32_t, bool, std::uint64_t, std::string_view> sort_key(std::uint32_t order,
                                                                          std::string_view id) {
    // Comparing numbers puts w_a (10) before w_1f (31), where plain text order would do the
    // opposite. The text comes last to separate ids such as w_1 and w_01, which carry the same
    // number.
    auto n = Registry::id_number(id);
    return {order, !n.has_value(), n.value_or(0), id};
}

}  // namespace

// Accepts one ASCII letter, an underscore and lowercase hex digits: "w_1f" gives 31, while "w_1F"
// and "w_" give none. The letter is not part of the number, so g_5 and w_5 both give 5.
std::optional<std::uint64_t> Registry::id_number(std::string_view id) {
    if (id.size() < 3) return std::nullopt;
    char p = id[0];
    if (!((p >= 'a' && p <= 'z') || (p >= 'A' && p <= 'Z')) || id[1] != '_') return std::nullopt;
    std::uint64_t n = 0;
    for (std::size_t i = 2; i < id.size(); ++i) {
        char c = id[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else
            return std::nullopt;
        // The shift below would push out the top four bits. Sixteen digits "f" still fit; a
        // seventeenth is refused, while leading zeros do no harm.
        if (n > (kMaxNumber >> 4)) return std::nullopt;  // does not fit 64 bits
        n = (n << 4) | d;
    }
    return n;
}

std::string Registry::make_id(char prefix, std::uint64_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[16];
    int len = 0;
    // Digits come out lowest first and are reversed below: 31 yields f, then 1, and ends as "1f".
    // The body runs at least once, so 0 gives "0" and not an empty number.
    do {
        buf[len++] = kHex[n & 0xF];
        n >>= 4;
    } while (n != 0);
    std::string out;
    out.reserve(2 + len);
    out.push_back(prefix);
    out.push_back('_');
    while (len > 0) out.push_back(buf[--len]);
    return out;
}

// Compares numbers across all prefixes, so a number held by a group is not given to a workspace or
// surface. State entries count as well: they stay after remove_surface and close_workspace, and a
// reused number could otherwise pick up an old surface's state.
bool Registry::number_in_use(std::uint64_t n) const {
    auto is = [n](std::string_view id) {
        auto v = id_number(id);
        return v && *v == n;
    };
    for (const auto& [id, g] : group_table_)
        if (is(id)) return true;
    for (const auto& [id, ws] : workspace_table_) {
        if (is(id)) return true;
        for (const auto& [sid, spec] : ws.surfaces)
            if (is(sid)) return true;
    }
    for (const auto& [sid, h] : live_table_)
        if (is(sid)) return true;
    for (const auto& [sid, s] : state_table_)
        if (is(sid)) return true;
    return false;
}

std::uint64_t Registry::take_number() {
    // The normal path: the counter's value, then one more; a number some held
    // identifier already carries is skipped (only possible after a restore near
    // the top). At 2^64-1 the counter saturates.
    while (!counter_exhausted_) {
        std::uint64_t n = id_counter_;
        // The top number is still tried once; the flag then ends the counting, because another
        // increment would wrap to 0.
        if (n == kMaxNumber)
            counter_exhausted_ = true;
        else
            ++id_counter_;
        if (!number_in_use(n)) return n;
    }
    // Exhausted: the smallest number no held identifier carries.
    std::set<std::uint64_t> used;
    auto add = [&](std::string_view id) {
        if (auto v = id_number(id)) used.insert(*v);
    };
    for (const auto& [id, g] : group_table_) add(id);
    for (const auto& [id, ws] : workspace_table_) {
        add(id);
        for (const auto& [sid, spec] : ws.surfaces) add(sid);
    }
    for (const auto& [sid, h] : live_table_) add(sid);
    for (const auto& [sid, s] : state_table_) add(sid);
    std::uint64_t n = 0;
    // The set is sorted, so the first mismatch is the lowest gap: with 0, 1 and 3 in use the
    // result is 2.
    for (std::uint64_t u : used) {
        if (u != n) break;
        ++n;
    }
    return n;
}

void Registry::restore(PersistState state) {
    GroupTable groups;
    for (auto& g : state.groups) {
        // Copied out first, because the next call moves the whole group into the table.
        GroupId id = g.id;
        groups.insert_or_assign(std::move(id), std::move(g));
    }
    group_table_ = std::move(groups);
    workspace_table_.clear();
    path_index_.clear();
    live_table_.clear();
    state_table_.clear();

    for (auto& ws : state.workspaces) {
        // Keeps the rule that a zoomed surface is one the workspace holds; remove_surface does the
        // same.
        if (ws.zoomed && !ws.surfaces.contains(*ws.zoomed)) ws.zoomed.reset();
        // Must come before `ws` is moved into the table, as both fields are read here.
        path_index_.insert_or_assign(ws.path, ws.id);
        WorkspaceId id = ws.id;
        workspace_table_.insert_or_assign(std::move(id), std::move(ws));
    }
    // (A workspace replaced by a later one with the same id may leave its path
    // entry behind; that entry still names a held workspace.)

    std::optional<std::uint64_t> largest;
    auto see = [&](std::string_view id) {
        if (auto n = id_number(id); n && (!largest || *n > *largest)) largest = n;
    };
    for (const auto& [id, g] : group_table_) see(id);
    for (const auto& [id, ws] : workspace_table_) {
        see(id);
        for (const auto& [sid, spec] : ws.surfaces) see(sid);
    }
    // The flag starts cleared even when the largest number is held: take_number then tries it
    // once, finds it in use and turns to the lowest gap. In the usual case a largest id of w_1f
    // sets the counter to 32.
    counter_exhausted_ = false;
    if (!largest)
        id_counter_ = 0;
    else if (*largest == kMaxNumber)
        id_counter_ = kMaxNumber;  // saturated
    else
        id_counter_ = *largest + 1;
}

// Reserves nothing in the tables. Once the counter is exhausted, take_number looks only at stored
// ids, so this one must be stored before another is requested.
Registry::SurfaceId Registry::new_surface_id() {
    return make_id('s', take_number());
}

std::pair<Registry::WorkspaceId, bool> Registry::open_workspace(std::string path) {
    // A path that cannot be resolved, such as a missing folder, is kept as given, and the
    // workspace is still opened. Resolved paths make a link and its target lead to the same
    // workspace.
    std::string resolved = canonical(path).value_or(std::move(path));
    std::string key = text::lossy_utf8(resolved);
    // The flag in the result tells whether the workspace was newly created; here it already
    // existed.
    if (auto it = path_index_.find(key); it != path_index_.end()) return {it->second, false};

    WorkspaceId id = make_id('w', take_number());
    std::string name;
    // The root folder has no last component, so its workspace is named "/".
    if (auto last = last_component(resolved))
        name = text::lossy_utf8(*last);
    else
        name = key;

    Workspace ws;
    ws.id = id;
    ws.path = key;
    ws.name = std::move(name);
    // The count may repeat an order already in use: with orders 0, 1 and 2, closing the first
    // makes the next one 2 again. sort_key settles such ties by id.
    ws.order = static_cast<std::uint32_t>(workspace_table_.size());
    workspace_table_.insert_or_assign(id, std::move(ws));
    path_index_.insert_or_assign(std::move(key), id);
    return {id, true};
}

const Registry::Workspace* Registry::workspace(const WorkspaceId& id) const {
    auto it = workspace_table_.find(id);
    return it == workspace_table_.end() ? nullptr : &it->second;
}

Registry::Workspace* Registry::workspace_mut(const WorkspaceId& id) {
    auto it = workspace_table_.find(id);
    return it == workspace_table_.end() ? nullptr : &it->second;
}

std::optional<Registry::WorkspaceView> Registry::workspace_view(const WorkspaceId& id) const {
    const Workspace* ws = workspace(id);
    if (ws == nullptr) return std::nullopt;
    return to_view(*ws);
}

Registry::WorkspaceView Registry::to_view(const Workspace& ws) const {
    WorkspaceView v;
    v.id = ws.id;
    v.path = ws.path;
    v.name = ws.name;
    v.group_id = ws.group_id;
    v.order = ws.order;
    v.unread = ws.unread;
    v.pinned = ws.pinned;
    v.layout = ws.layout;
    v.zoomed = ws.zoomed;
    for (const auto& [sid, spec] : ws.surfaces) {
        proto::SurfaceView sv;
        sv.spec = spec;
        sv.running = live_table_.contains(sid);
        auto st = state_table_.find(sid);
        // A surface with no recorded state is shown as idle; state() instead returns none for it.
        sv.state = st == state_table_.end() ? SurfaceState::Idle : st->second;
        v.surfaces.emplace(sid, std::move(sv));
    }
    return v;
}

std::vector<Registry::SurfaceId> Registry::close_workspace(const WorkspaceId& id) {
    auto it = workspace_table_.find(id);
    if (it == workspace_table_.end()) return {};
    // Moved out before the erase, since the surface ids are still needed afterwards.
    Workspace ws = std::move(it->second);
    workspace_table_.erase(it);
    // Searched by id and not by path, because restore may leave more than one path pointing to the
    // same workspace.
    std::erase_if(path_index_, [&](const auto& kv) { return kv.second == id; });
    std::vector<SurfaceId> ids;
    ids.reserve(ws.surfaces.size());
    for (const auto& [sid, spec] : ws.surfaces) {
        // The handle leaves the table here, but the state entry stays. The returned ids tell the
        // caller which surfaces went with the workspace.
        live_table_.erase(sid);
        ids.push_back(sid);
    }
    return ids;
}

void Registry::add_surface_spec(const WorkspaceId& workspace_id, SurfaceId surface_id,
                                SurfaceSpec spec) {
    Workspace* ws = workspace_mut(workspace_id);
    // An unknown workspace is ignored without a report. A known one gets the spec alone; its
    // layout is not changed here.
    if (ws == nullptr) return;
    ws->surfaces.insert_or_assign(std::move(surface_id), std::move(spec));
}

std::optional<Registry::SurfaceSpec> Registry::surface_spec(const SurfaceId& id) const {
    // There is no index from surface to workspace, so this and workspace_of walk the workspaces
    // one by one.
    for (const auto& [wid, ws] : workspace_table_) {
        auto it = ws.surfaces.find(id);
        if (it != ws.surfaces.end()) return it->second;
    }
    return std::nullopt;
}

std::optional<Registry::WorkspaceId> Registry::workspace_of(const SurfaceId& id) const {
    for (const auto& [wid, ws] : workspace_table_)
        if (ws.surfaces.contains(id)) return wid;
    return std::nullopt;
}

void Registry::remove_surface(const SurfaceId& id) {
    // Done before the lookup, so a handle goes away even when no workspace holds the surface.
    live_table_.erase(id);
    auto wid = workspace_of(id);
    if (!wid) return;
    Workspace& ws = workspace_table_.at(*wid);
    ws.surfaces.erase(id);
    // The layout is moved into remove_leaf and replaced by its result, so the tree does not keep a
    // leaf for a surface that is gone.
    if (ws.layout) ws.layout = core::ops::remove_leaf(std::move(*ws.layout), id);
    if (ws.zoomed && *ws.zoomed == id) ws.zoomed.reset();
}

void Registry::set_live(SurfaceHandle handle) {
    // The key is copied out before the handle is moved. Whether a workspace holds the surface is
    // not checked, and an earlier handle for the same id is replaced.
    SurfaceId id = handle.surface_id;
    live_table_.insert_or_assign(std::move(id), std::move(handle));
}

SurfaceHandle* Registry::live(const SurfaceId& id) {
    auto it = live_table_.find(id);
    // Points at the table's own entry, so it must not be used after the surface is removed or its
    // workspace closed.
    return it == live_table_.end() ? nullptr : &it->second;
}

const SurfaceHandle* Registry::live(const SurfaceId& id) const {
    auto it = live_table_.find(id);
    return it == live_table_.end() ? nullptr : &it->second;
}

bool Registry::is_running(const SurfaceId& id) const {
    return live_table_.contains(id);
}

void Registry::set_state(const SurfaceId& id, SurfaceState state) {
    state_table_.insert_or_assign(id, state);
}

std::optional<Registry::SurfaceState> Registry::state(const SurfaceId& id) const {
    auto it = state_table_.find(id);
    if (it == state_table_.end()) return std::nullopt;
    return it->second;
}

Registry::GroupId Registry::create_group(std::string name, std::string color) {
    GroupId id = make_id('g', take_number());
    Group g;
    g.id = id;
    g.name = std::move(name);
    g.color = std::move(color);
    g.order = static_cast<std::uint32_t>(group_table_.size());
    group_table_.insert_or_assign(id, std::move(g));
    return id;
}

Registry::Group* Registry::group_mut(const GroupId& id) {
    auto it = group_table_.find(id);
    return it == group_table_.end() ? nullptr : &it->second;
}

const Registry::Group* Registry::group(const GroupId& id) const {
    auto it = group_table_.find(id);
    return it == group_table_.end() ? nullptr : &it->second;
}

void Registry::delete_group(const GroupId& id) {
    group_table_.erase(id);
    // Workspaces outlive their group and become ungrouped, so none is left naming a deleted one.
    for (auto& [wid, ws] : workspace_table_)
        if (ws.group_id && *ws.group_id == id) ws.group_id.reset();
}

std::vector<Registry::Group> Registry::groups() const {
    std::vector<const Group*> list;
    list.reserve(group_table_.size());
    for (const auto& [id, g] : group_table_) list.push_back(&g);
    // Pointers are sorted and the groups copied afterwards, so that sorting does not move whole
    // records.
    std::stable_sort(list.begin(), list.end(), [](const Group* a, const Group* b) {
        return sort_key(a->order, a->id) < sort_key(b->order, b->id);
    });
    std::vector<Group> out;
    out.reserve(list.size());
    for (const Group* g : list) out.push_back(*g);
    return out;
}

std::vector<const Registry::Workspace*> Registry::sorted_workspaces() const {
    // The pointers lead into workspace_table_, so the list must be used up before that table
    // changes.
    std::vector<const Workspace*> list;
    list.reserve(workspace_table_.size());
    for (const auto& [id, ws] : workspace_table_) list.push_back(&ws);
    std::stable_sort(list.begin(), list.end(), [](const Workspace* a, const Workspace* b) {
        return sort_key(a->order, a->id) < sort_key(b->order, b->id);
    });
    return list;
}

proto::StatusReply Registry::status() const {
    proto::StatusReply r;
    r.groups = groups();
    auto list = sorted_workspaces();
    r.workspaces.reserve(list.size());
    for (const Workspace* ws : list) r.workspaces.push_back(to_view(*ws));
    return r;
}

// Live handles, states and the counter are not saved. Since restore starts after the largest saved
// id, the number of a closed workspace above that can be given out again after a restart.
PersistState Registry::persist_state() const {
    PersistState s;
    s.version = 1;
    s.groups = groups();
    auto list = sorted_workspaces();
    s.workspaces.reserve(list.size());
    for (const Workspace* ws : list) s.workspaces.push_back(*ws);
    return s;
}

}  // namespace vornish::daemon
