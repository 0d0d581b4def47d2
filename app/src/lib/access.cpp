/*
 * Decides which shell operations and program commands a page may call. facility_catalogue turns
 * the operation lists into an allow and a deny permission per operation plus default sets;
 * derive_access_table then follows the configured set names through Expander, which files copies
 * of one grant in the grant or deny table. The queries match a caller's locality and labels
 * against those tables. Catalogue entries are written with a colon, as in "window:allow-title",
 * while table keys use a dot, as in "window.title".
 */
#include "lib/access.hpp"

#include <fnmatch.h>

#include <set>
#include <stdexcept>

namespace vornish::app {

namespace {

// Window and web-view patterns are alternatives: one hit in either list is enough, and a grant
// with both lists empty matches nobody.
bool grant_matches(const AccessGrant& g, const Caller& c) {
    if (g.local_only && !c.local) return false;
    for (const auto& p : g.window_patterns)
        if (fnmatch(p.c_str(), c.window.c_str(), 0) == 0) return true;
    for (const auto& p : g.webview_patterns)
        if (fnmatch(p.c_str(), c.webview.c_str(), 0) == 0) return true;
    return false;
}

bool any_matches(const GrantTable& m, std::string_view op, const Caller& c) {
    auto it = m.find(op);
    // An operation without an entry matches nothing, which reads as not denied in the deny table
    // and as not granted in the grant table.
    if (it == m.end()) return false;
    for (const auto& g : it->second)
        if (grant_matches(g, c)) return true;
    return false;
}

// A glob pattern parses when every bracket expression is closed and no
// escape stands at the end.
bool valid_glob(std::string_view p) {
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            // Steps over the escaped character, so an escaped bracket opens no expression.
            if (++i == p.size()) return false;
        } else if (p[i] == '[') {
            std::size_t j = i + 1;
            if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
            // A closing bracket in first place is a literal member: "[]a]" ends at index 3, while
            // "[]" is never closed and fails.
            if (j < p.size() && p[j] == ']') ++j;
            while (j < p.size() && p[j] != ']') ++j;
            if (j == p.size()) return false;
            i = j;
        }
    }
    return true;
}

struct Facility {
    std::string_view name;
    // Every operation; the first `in_default` of them form the default set.
    std::vector<std::string_view> operations;
    std::size_t in_default;
};

// The operation names are this shell's own.
std::vector<Facility> facilities() {
    // Order carries meaning: an operation inserted among the leading ones pushes the last default
    // one out unless the count rises too. For app the count is 8, so unlisten at index 7 is the
    // last default and hide is left out.
    return {
        {"app",
         {"name", "version", "identifier", "shell_version", "bundle_type",
          "supports_multiple_windows", "listen", "unlisten",
          // not in the default set
          "hide", "show", "default_window_icon", "data_stores", "remove_data_store", "set_theme",
          "set_dock_visibility"},
         8},
        {"event", {"listen", "unlisten", "emit", "emit_to"}, 4},
        {"image", {"from_rgba", "from_bytes", "from_path", "rgba", "size"}, 5},
        {"menu",
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "default",
          "set_as_app_menu",
          "set_as_window_menu",
          "set_as_window_submenu",
          "set_as_help_submenu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "is_checked",
          "set_checked",
          "set_icon"},
         22},
        {"path",
         {"base_folder", "resolve", "normalize", "join", "folder_name", "extension", "base_name",
          "is_absolute"},
         8},
        {"resource", {"close"}, 1},
        {"tray",
         {"new", "get", "remove", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_icon_folder", "set_icon_template", "set_icon_and_template",
          "set_menu_on_left_click"},
         12},
        {"webview",
         {"list", "position", "size", "toggle_tools",
          // not in the default set
          "clear_browsing_data", "new", "new_window", "print", "reparent", "set_auto_resize",
          "set_background_color", "set_focus", "set_position", "set_size", "set_zoom", "close",
          "hide", "show"},
         4},
        {"window",
         {"list", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated",
          "is_resizable", "is_maximizable", "is_minimizable", "is_closable", "is_visible",
          "is_enabled", "is_always_on_top", "title", "theme", "current_monitor", "primary_monitor",
          "monitor_at", "available_monitors", "cursor_position", "activity_name",
          "scene_identifier", "toggle_maximize_internal",
          // not in the default set: everything that changes, moves, resizes,
          // shows, hides, closes, destroys or makes a window
          "center", "close", "new", "destroy", "hide", "show", "maximize", "unmaximize", "minimize",
          "unminimize", "toggle_maximize", "request_attention", "set_always_on_top",
          "set_always_on_bottom", "set_background_color", "set_badge_count", "set_badge_label",
          "set_closable", "set_maximizable", "set_minimizable", "set_resizable", "set_enabled",
          "set_focusable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
          "set_cursor_position", "set_cursor_visible", "set_ignore_cursor_events",
          "set_decorations", "set_effects", "set_shadow", "set_focus", "set_fullscreen",
          "set_simple_fullscreen", "set_icon", "set_overlay_icon", "set_progress_bar", "set_size",
          "set_min_size", "set_max_size", "set_size_constraints", "set_position",
          "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
          "set_visible_on_all_workspaces", "start_dragging", "start_resize_dragging"},
         28},
        {"notification",
         {"is_permission_granted", "request_permission", "notify", "register_action_types",
          "listen", "cancel", "pending", "remove_active", "active", "check_permissions", "show",
          "batch", "channels", "create_channel", "delete_channel", "permission_state"},
         16},
        {"window_state", {"save", "restore", "filename"}, 3},
    };
}

// The shell's core list: no permissions; its default set names the nine
// built-in facilities' default sets.
constexpr std::string_view kCore = "core";
// Each name needs its own entry in facilities(), or expanding the core default set throws.
// default_access_config names notification and window_state itself because they are not listed
// here.
constexpr std::string_view kBuiltIn[] = {"path",  "event",    "window", "webview", "app",
                                         "image", "resource", "menu",   "tray"};

constexpr std::string_view kDefault = "default";

std::string entry(std::string_view facility, std::string_view id) {
    std::string out(facility);
    out += ':';
    out += id;
    return out;
}

// Resolves set entries by recursion: core:default leads to window:default, then to
// window:allow-title, which files the grant under window.title. The catalogue and the table are
// held by reference and must outlive the object; expand adds only to grants and denies, so the
// entry lists it is walking stay unchanged.
class Expander {
public:
    Expander(const FacilityCatalogue& catalogue, PageAccessTable& table, AccessGrant grant)
        : catalogue_(catalogue), table_(table), grant_(std::move(grant)) {}

    void expand(const std::string& name) {
        // The mark is set before descending, so sets that name each other end here instead of
        // recursing for ever.
        if (!seen_.insert(name).second) return;  // a set or permission reached twice counts once
        auto colon = name.find(':');
        if (colon == std::string::npos)
            throw std::invalid_argument("access set entry without facility: " + name);
        std::string_view facility = std::string_view(name).substr(0, colon);
        std::string_view id = std::string_view(name).substr(colon + 1);
        auto list = catalogue_.find(facility);
        if (list == catalogue_.end())
            throw std::invalid_argument("no facility for access entry " + name);
        if (id == kDefault) {
            for (const auto& e : list->second.default_set.entries) expand(e);
            return;
        }
        for (const auto& p : list->second.permissions) {
            if (p.id != id) continue;
            // Each operation gets its own copy of the grant. One that is both allowed and denied
            // lands in both tables, and the order of tests in allows_operation settles it.
            for (const auto& op : p.allow) table_.grants[full_name(facility, op)].push_back(grant_);
            for (const auto& op : p.deny) table_.denies[full_name(facility, op)].push_back(grant_);
            return;
        }
        // Reached when no permission id matched; the exception leaves derive_access_table, whose
        // half-filled local table is dropped.
        throw std::invalid_argument("no permission for access entry " + name);
    }

private:
    static std::string full_name(std::string_view facility, std::string_view op) {
        std::string out(facility);
        out += '.';
        out += op;
        return out;
    }

    const FacilityCatalogue& catalogue_;
    PageAccessTable& table_;
    AccessGrant grant_;
    std::set<std::string> seen_;
};

}  // namespace

// Denies are tested first, so a matching deny wins over any number of grants; an operation named
// in neither table is refused.
bool PageAccessTable::allows_operation(std::string_view op, const Caller& caller) const {
    if (any_matches(denies, op, caller)) return false;
    return any_matches(grants, op, caller);
}

bool PageAccessTable::allows_command(std::string_view cmd, const Caller& caller) const {
    // A local caller passes here whatever its window label; the grants count for remote callers or
    // once the program has permissions.
    if (caller.local && !program_has_permissions) return true;
    return any_matches(grants, cmd, caller);
}

FacilityCatalogue facility_catalogue() {
    FacilityCatalogue c;
    // core receives a default set but no permissions, so an entry such as core:allow-close would
    // throw on expansion.
    PermissionList& core = c[std::string(kCore)];
    core.default_set.id = kDefault;
    for (auto f : kBuiltIn) core.default_set.entries.push_back(entry(f, kDefault));
    for (const auto& f : facilities()) {
        PermissionList& list = c[std::string(f.name)];
        list.default_set.id = kDefault;
        for (std::size_t i = 0; i < f.operations.size(); ++i) {
            std::string op(f.operations[i]);
            list.permissions.push_back(Permission{"allow-" + op, {op}, {}});
            list.permissions.push_back(Permission{"deny-" + op, {}, {op}});
            // Only allow permissions enter the default set; for resource this yields the single
            // entry resource:allow-close.
            if (i < f.in_default) list.default_set.entries.push_back(entry(f.name, "allow-" + op));
        }
    }
    return c;
}

AccessConfig default_access_config() {
    return AccessConfig{
        {"main"},
        {entry(kCore, kDefault), entry("notification", kDefault), entry("window_state", kDefault)}};
}

PageAccessTable derive_access_table(FacilityCatalogue catalogue, const AccessConfig& config) {
    // An invalid pattern stops the build before any grant exists.
    for (const auto& w : config.windows)
        if (!valid_glob(w)) throw std::invalid_argument("invalid window pattern " + w);
    PageAccessTable t;
    t.catalogue = std::move(catalogue);
    // The catalogue is moved into the table first, so the expander's reference points at the
    // object that now holds the entries. The web-view list stays empty, leaving the window label
    // alone to decide.
    Expander expander(t.catalogue, t, AccessGrant{true, config.windows, {}, std::nullopt});
    for (const auto& s : config.sets) expander.expand(s);
    return t;
}

// Throws std::invalid_argument if default_access_config names a set that facility_catalogue lacks,
// so the two must change together.
PageAccessTable build_access_table() {
    return derive_access_table(facility_catalogue(), default_access_config());
}

std::string operation_refused(std::string_view op) {
    return std::string(op) + " not allowed";
}
std::string command_refused(std::string_view cmd) {
    return "command " + std::string(cmd) + " not allowed";
}

}  // namespace vornish::app
