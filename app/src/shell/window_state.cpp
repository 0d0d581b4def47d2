/*
 * Turns window records into JSON text and back, and decides which part of a saved record can be
 * put back on the current monitors. Loading reads the whole file and parses it leniently, record
 * by record; saving formats every record and replaces the file in one step. The path is worked out
 * separately and passed in by the caller, and nothing is kept between calls. The monitor check is
 * not part of loading, so a caller has to run each loaded record through it.
 */
#include "shell/window_state.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace vornish::app::shell {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

fs::path window_state_file(const std::string& bundle_id) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    // A relative XDG_CONFIG_HOME is ignored, as if it were unset.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home && *home ? home : "/") / ".config";
    }
    return base / bundle_id / "window-state.json";
}

WindowStates parse_window_states(const std::string& text) {
    WindowStates out;
    // With exceptions off, malformed text gives a discarded value instead of a throw.
    ordered_json j = ordered_json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return out;
    for (auto& [label, rec] : j.items()) {
        if (!rec.is_object()) continue;
        auto int_of = [&](const char* k) -> std::optional<int> {
            if (!rec.contains(k) || !rec[k].is_number_integer()) return std::nullopt;
            auto v = rec[k].get<long long>();
            // The bound keeps the cast to int and later sums such as x + width (at most 2000000)
            // from overflowing.
            if (v < -1000000 || v > 1000000) return std::nullopt;
            return static_cast<int>(v);
        };
        auto bool_of = [&](const char* k, bool def) {
            return rec.contains(k) && rec[k].is_boolean() ? rec[k].get<bool>() : def;
        };
        auto w = int_of("width"), h = int_of("height");
        if (!w || !h || *w <= 0 || *h <= 0) continue;
        WindowState s;
        s.width = *w;
        s.height = *h;
        s.x = int_of("x");
        s.y = int_of("y");
        // A position counts only as a pair; one coordinate alone is dropped.
        if (!s.x || !s.y) s.x = s.y = std::nullopt;
        s.maximized = bool_of("maximized", false);
        s.fullscreen = bool_of("fullscreen", false);
        s.decorated = bool_of("decorated", true);
        s.visible = bool_of("visible", true);
        out[label] = s;
    }
    return out;
}

std::string format_window_states(const WindowStates& states) {
    ordered_json j = ordered_json::object();
    for (const auto& [label, s] : states) {
        ordered_json r = ordered_json::object();
        r["width"] = s.width;
        r["height"] = s.height;
        if (s.x && s.y) {
            r["x"] = *s.x;
            r["y"] = *s.y;
        }
        r["maximized"] = s.maximized;
        r["fullscreen"] = s.fullscreen;
        r["decorated"] = s.decorated;
        r["visible"] = s.visible;
        j[label] = r;
    }
    // Invalid UTF-8 in a label is replaced; the default handler would throw.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

WindowStates load_window_states(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return parse_window_states(text);
}

bool save_window_states(const fs::path& file, const WindowStates& states) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // Being in the target's folder keeps the rename within one file system.
    std::string tmpl = (file.parent_path() / ".window-state.json.XXXXXX").string();
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return false;
    std::string data = format_window_states(states);
    bool ok = true;
    // A write may take only part of the data, so the loop goes on from the offset reached.
    for (std::size_t off = 0; ok && off < data.size();) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            ok = false;
        } else {
            off += static_cast<std::size_t>(n);
        }
    }
    ok = ok && ::fsync(fd) == 0;
    // The close stands first so that the descriptor is released even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmpl.c_str(), file.c_str()) == 0;
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

WindowState restorable(WindowState s, const std::vector<Rect>& monitors) {
    s.visible = true;  // with no tray, a hidden window could never come back
    if (s.x && s.y) {
        constexpr int kGrab = 32;  // enough of the title bar to reach with the mouse
        // With a monitor spanning 0 to 1920, a window 800 wide at x = -780 shows 20 pixels and
        // loses its position; at -760 it shows 40 and passes horizontally. An empty monitor list
        // drops any position.
        bool on_screen = std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) {
            int left = std::max(*s.x, m.x), right = std::min(*s.x + s.width, m.x + m.width);
            int top = std::max(*s.y, m.y), bottom = std::min(*s.y + s.height, m.y + m.height);
            return right - left >= kGrab && bottom - top >= kGrab;
        });
        if (!on_screen) s.x = s.y = std::nullopt;
    }
    return s;
}

}  // namespace vornish::app::shell
