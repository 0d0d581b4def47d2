// The page access table: which operations of the shell's facilities the page
// may call. Built once with the application context, read-only afterwards.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vornish::app {

struct AccessGrant {
    bool local_only = true;                     // every grant here is for local content
    std::vector<std::string> window_patterns;   // glob patterns on the window label
    std::vector<std::string> webview_patterns;  // glob patterns on the web-view label
};

// Who is calling: the page's window and web view, and whether the page is
// the embedded front end.
struct Caller {
    bool local = false;
    std::string window;
    std::string webview;
};

struct PageAccessTable {
    std::map<std::string, std::vector<AccessGrant>, std::less<>> grants;  // "facility.operation"
    std::map<std::string, std::vector<AccessGrant>, std::less<>> denies;
    // The program declares no permission list for its own commands.
    bool program_has_permissions = false;

    // A facility operation passes when nothing denies it and one grant
    // matches the caller's origin kind and window or web-view label.
    bool allows_operation(std::string_view op, const Caller& caller) const;
    // A program command passes for the local page when the program has no
    // permission list of its own; a remote page needs a grant it never has.
    bool allows_command(std::string_view cmd, const Caller& caller) const;
};

// The eleven default sets, for window "main" and local content.
PageAccessTable build_access_table();

// Refusal texts.
std::string operation_refused(std::string_view op);
std::string command_refused(std::string_view cmd);

}  // namespace vornish::app
