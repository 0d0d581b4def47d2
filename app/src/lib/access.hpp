// The page access table: which operations of the shell's facilities the page
// may call. Built once with the application context from the facility
// catalogue and the access configuration, read-only afterwards.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornish::app {

// One permission of a facility: the operations it allows (one, for an
// allowing permission) or denies (one, for a denying permission).
struct Permission {
    std::string id;  // "allow-<operation>" or "deny-<operation>"
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

// A named set: entries are "<facility>:<permission id>" or
// "<facility>:default" (that facility's default set).
struct PermissionSet {
    std::string id;
    std::string description;
    std::vector<std::string> entries;
};

// What can be granted for one facility: an allow and a deny permission per
// operation, and its one default set.
struct PermissionList {
    std::vector<Permission> permissions;
    PermissionSet default_set;
};

using FacilityCatalogue = std::map<std::string, PermissionList, std::less<>>;

struct AccessGrant {
    bool local_only = true;                     // every grant here is for local content
    std::vector<std::string> window_patterns;   // glob patterns on the window label
    std::vector<std::string> webview_patterns;  // glob patterns on the web-view label
    std::optional<std::string> scope;           // key into the scope store
};

// Who is calling: the page's window and web view, and whether the page is
// the embedded front end.
struct Caller {
    bool local = false;
    std::string window;
    std::string webview;
};

using GrantTable =
    std::map<std::string, std::vector<AccessGrant>, std::less<>>;  // "facility.operation"

struct PageAccessTable {
    FacilityCatalogue catalogue;
    GrantTable grants;
    GrantTable denies;
    // Per-operation scopes by key, and facility-wide ones: none are defined.
    std::map<std::string, std::vector<std::string>, std::less<>> scopes;
    std::map<std::string, std::vector<std::string>, std::less<>> facility_scopes;
    // The program declares no permission list for its own commands.
    bool program_has_permissions = false;

    // A facility operation passes when nothing denies it and one grant
    // matches the caller's origin kind and window or web-view label.
    bool allows_operation(std::string_view op, const Caller& caller) const;
    // A program command passes for the local page when the program has no
    // permission list of its own; a remote page needs a grant it never has.
    bool allows_command(std::string_view cmd, const Caller& caller) const;
};

// The facilities, their operations and default sets.
FacilityCatalogue facility_catalogue();

// What the access configuration grants: the sets named, for local content
// in the windows matching `windows`.
struct AccessConfig {
    std::vector<std::string> windows;
    std::vector<std::string> sets;
};
AccessConfig
default_access_config();  // window "main": core, notification and window-state default sets

// Expands the configured sets through the catalogue into grants (and
// denies). Throws std::invalid_argument for a set entry the catalogue does
// not hold or a window pattern that is not a valid glob.
PageAccessTable derive_access_table(FacilityCatalogue catalogue, const AccessConfig& config);

// The table of the program: the catalogue with the default configuration.
PageAccessTable build_access_table();

// Refusal texts.
std::string operation_refused(std::string_view op);
std::string command_refused(std::string_view cmd);

}  // namespace vornish::app
