/*
 * Fills the application context from constants and from the files and icon pixels the caller
 * passes in, and builds the access table along with it.
 */
#include "lib/app_context.hpp"

namespace vornish::app {

std::string AppContext::start_url() const {
    return std::string(kOrigin) + "/" + window.page;
}

AppContext build_context(FileTable files, std::span<const unsigned char> icon_rgba) {
    AppContext c;
    c.files = files;
    c.product_name = "vornish";
    c.version = "0.1.3";
    c.identifier = "dev.vornish.app";
    c.window = WindowConfig{};
    c.dev_url = "http://127.0.0.1:5173";
    c.frontend_dist = "../dist";
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
               "icons/icon.ico"};
    c.extra_executables = {"bin/vornishd"};
    c.package_name = "vornish-app";
    c.package_version = SemVer{0, 1, 3};
    // Only a view is stored, so the pixels must outlive the context and its copies.
    c.icon_rgba = icon_rgba;
    c.access = build_access_table();
    return c;
}

}  // namespace vornish::app
