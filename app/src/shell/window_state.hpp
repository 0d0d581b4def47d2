// Saved window state: one record per window label in
// $XDG_CONFIG_HOME/<bundle id>/window-state.json, written atomically.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornish::app::shell {

struct WindowState {
    int width = 0, height = 0;
    std::optional<int> x, y;  // absent where positions cannot be read (Wayland)
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
    bool visible = true;
    bool operator==(const WindowState&) const = default;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

using WindowStates = std::map<std::string, WindowState>;

std::filesystem::path window_state_file(const std::string& bundle_id);
// A missing or unreadable file, or a damaged record, restores nothing.
WindowStates parse_window_states(const std::string& text);
std::string format_window_states(const WindowStates& states);
WindowStates load_window_states(const std::filesystem::path& file);
// Temporary file in the same folder, fsync, rename over the target.
bool save_window_states(const std::filesystem::path& file, const WindowStates& states);

// What is put back for one window: never hidden, and a position only when
// the window would overlap a current monitor enough to be grabbed.
WindowState restorable(WindowState saved, const std::vector<Rect>& monitors);

}  // namespace vornish::app::shell
