#pragma once
// The per-user agent installer behind "vornishd install-agent": the launchd
// property list, loaded with launchctl where there is one, then a systemd user
// unit started with systemctl where there is one.
#include <string>
#include <string_view>

#include "error.hpp"

namespace vornish::daemon {

namespace launchd {
inline constexpr std::string_view kLabel = "dev.vornish.daemon";
inline constexpr std::string_view kDtd = "http://www.apple.com/DTDs/PropertyList-1.0.dtd";

// The property list text for the executable path `exe`.
std::string plist(std::string_view label, std::string_view exe);
// The systemd user unit for the executable path `exe`.
std::string unit(std::string_view exe);
}  // namespace launchd

// Writes ~/Library/LaunchAgents/<label>.plist and runs "launchctl load" on it,
// then writes ~/.config/systemd/user/<label>.service and runs "systemctl --user
// daemon-reload" and "enable --now"; a missing or failing tool is ignored.
// Errors: the executable path, "no home", a folder or file that cannot be made;
// one at the unit names the unit and says that the property list was written.
Result<void> install_agent();

}  // namespace vornish::daemon
