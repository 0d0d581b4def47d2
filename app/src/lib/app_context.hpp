// The built-in configuration of vornish-app: identity, the one window, the
// embedded files and the access table. Built once from constants, never
// read from disk or the environment, immutable afterwards.
#pragma once

#include "lib/access.hpp"
#include "lib/file_table.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vornish::app {

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "vornish";
    int width = 1100;  // inner size: the web view's, a header bar adds to it
    int height = 720;
    bool centered = false;
    bool visible = true;
    bool focused = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;
    bool zoom_hotkeys = false;
    bool developer_tools = false;
    bool scripts = true;
    bool private_browsing = false;
    bool drag_and_drop = true;
};

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
};

struct AppContext {
    // identity
    std::string product_name;
    std::string version;
    std::string identifier;  // bundle id; names the per-user folders
    WindowConfig window;
    // security: no content-security policy, no isolation, no extra headers
    std::string csp;
    bool asset_protocol = false;
    // bundle
    std::vector<std::string> icons;
    std::vector<std::string> extra_executables;
    std::string dev_url;
    std::string frontend_dist;
    // package
    std::string package_name;
    SemVer package_version;
    // the default window icon, a view of program data
    std::span<const unsigned char> icon_rgba;
    int icon_width = 32;
    int icon_height = 32;
    FileTable files;
    PageAccessTable access;

    // "vornish://localhost/index.html"
    std::string start_url() const;
};

inline constexpr std::string_view kScheme = "vornish";
inline constexpr std::string_view kOrigin = "vornish://localhost";

AppContext build_context(FileTable files, std::span<const unsigned char> icon_rgba);

}  // namespace vornish::app
