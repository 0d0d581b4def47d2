// Page scripts the shell's facilities place in the page at document start,
// after the bridge script. The source lives in app/resources and is built
// into the program.
#pragma once

namespace vornish::app::shell {

// The browser's Notification interface over the notification operations.
extern const char* const kNotificationPageScript;

}  // namespace vornish::app::shell
