// The two page commands that reach the system directly: installed font
// families and opening a web address in the user's browser.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vornish::app {

// Installed font family names, sorted without regard to letter case.
std::vector<std::string> list_fonts();
// The ordering step alone: drops empty and dot-names, removes exact
// duplicates, sorts by lower-case form (ties in byte order).
std::vector<std::string> sort_font_names(std::vector<std::string> names);

// Starts xdg-open with `url` as its only argument; the error text when the
// address is refused or the tool cannot be started.
std::optional<std::string> open_external(const std::string& url);
// Whether `url` may be handed on: an absolute http(s) address with a host,
// without control characters or blanks.
bool acceptable_link(const std::string& url);

}  // namespace vornish::app
