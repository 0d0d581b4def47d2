#include "lib/access.hpp"

#include <fnmatch.h>

namespace vornish::app {

namespace {

bool grant_matches(const AccessGrant& g, const Caller& c) {
    if (g.local_only && !c.local) return false;
    for (const auto& p : g.window_patterns)
        if (fnmatch(p.c_str(), c.window.c_str(), 0) == 0) return true;
    for (const auto& p : g.webview_patterns)
        if (fnmatch(p.c_str(), c.webview.c_str(), 0) == 0) return true;
    return false;
}

bool any_matches(const std::map<std::string, std::vector<AccessGrant>, std::less<>>& m,
                 std::string_view op, const Caller& c) {
    auto it = m.find(op);
    if (it == m.end()) return false;
    for (const auto& g : it->second)
        if (grant_matches(g, c)) return true;
    return false;
}

// Each facility's default set, by operation. The names are this shell's.
constexpr std::string_view kDefaultSets[][2] = {
    // application
    {"app", "name"},
    {"app", "version"},
    {"app", "identifier"},
    {"app", "shell_version"},
    {"app", "bundle_type"},
    {"app", "supports_multiple_windows"},
    {"app", "listen"},
    {"app", "unlisten"},
    // event
    {"event", "listen"},
    {"event", "unlisten"},
    {"event", "emit"},
    {"event", "emit_to"},
    // image
    {"image", "from_rgba"},
    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "rgba"},
    {"image", "size"},
    // menu
    {"menu", "new"},
    {"menu", "append"},
    {"menu", "prepend"},
    {"menu", "insert"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "items"},
    {"menu", "get"},
    {"menu", "popup"},
    {"menu", "default"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_window_menu"},
    {"menu", "set_as_window_submenu"},
    {"menu", "set_as_help_submenu"},
    {"menu", "text"},
    {"menu", "set_text"},
    {"menu", "is_enabled"},
    {"menu", "set_enabled"},
    {"menu", "set_accelerator"},
    {"menu", "is_checked"},
    {"menu", "set_checked"},
    {"menu", "set_icon"},
    // path
    {"path", "base_folder"},
    {"path", "resolve"},
    {"path", "normalize"},
    {"path", "join"},
    {"path", "folder_name"},
    {"path", "extension"},
    {"path", "base_name"},
    {"path", "is_absolute"},
    // resource
    {"resource", "close"},
    // tray icon
    {"tray", "new"},
    {"tray", "get"},
    {"tray", "remove"},
    {"tray", "set_icon"},
    {"tray", "set_menu"},
    {"tray", "set_tooltip"},
    {"tray", "set_title"},
    {"tray", "set_visible"},
    {"tray", "set_icon_folder"},
    {"tray", "set_icon_template"},
    {"tray", "set_icon_and_template"},
    {"tray", "set_menu_on_left_click"},
    // web view
    {"webview", "list"},
    {"webview", "position"},
    {"webview", "size"},
    {"webview", "toggle_tools"},
    // window
    {"window", "list"},
    {"window", "scale_factor"},
    {"window", "inner_position"},
    {"window", "outer_position"},
    {"window", "inner_size"},
    {"window", "outer_size"},
    {"window", "is_fullscreen"},
    {"window", "is_minimized"},
    {"window", "is_maximized"},
    {"window", "is_focused"},
    {"window", "is_decorated"},
    {"window", "is_resizable"},
    {"window", "is_maximizable"},
    {"window", "is_minimizable"},
    {"window", "is_closable"},
    {"window", "is_visible"},
    {"window", "is_enabled"},
    {"window", "is_always_on_top"},
    {"window", "title"},
    {"window", "theme"},
    {"window", "current_monitor"},
    {"window", "primary_monitor"},
    {"window", "monitor_at"},
    {"window", "available_monitors"},
    {"window", "cursor_position"},
    {"window", "activity_name"},
    {"window", "scene_identifier"},
    {"window", "toggle_maximize_internal"},
    // desktop notification
    {"notification", "is_permission_granted"},
    {"notification", "request_permission"},
    {"notification", "notify"},
    {"notification", "register_action_types"},
    {"notification", "listen"},
    {"notification", "cancel"},
    {"notification", "pending"},
    {"notification", "remove_active"},
    {"notification", "active"},
    {"notification", "check_permissions"},
    {"notification", "show"},
    {"notification", "batch"},
    {"notification", "channels"},
    {"notification", "create_channel"},
    {"notification", "delete_channel"},
    {"notification", "permission_state"},
    // window state
    {"window_state", "save"},
    {"window_state", "restore"},
    {"window_state", "filename"},
};

}  // namespace

bool PageAccessTable::allows_operation(std::string_view op, const Caller& caller) const {
    if (any_matches(denies, op, caller)) return false;
    return any_matches(grants, op, caller);
}

bool PageAccessTable::allows_command(std::string_view cmd, const Caller& caller) const {
    if (caller.local && !program_has_permissions) return true;
    return any_matches(grants, cmd, caller);
}

PageAccessTable build_access_table() {
    PageAccessTable t;
    for (const auto& [facility, op] : kDefaultSets) {
        std::string name(facility);
        name += '.';
        name += op;
        t.grants[name].push_back(AccessGrant{true, {"main"}, {}});
    }
    return t;
}

std::string operation_refused(std::string_view op) {
    return std::string(op) + " not allowed";
}
std::string command_refused(std::string_view cmd) {
    return "command " + std::string(cmd) + " not allowed";
}

}  // namespace vornish::app
