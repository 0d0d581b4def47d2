#pragma once
// Whole files in tests: reading one, writing one.
#include <filesystem>
#include <string>
#include <string_view>

namespace vornish::test {

namespace fs = std::filesystem;

// The bytes of `path`; empty when it cannot be read.
std::string read_file(const fs::path& path);

// Writes `text` to `path`, making the folders above it, and gives it `mode`.
void write_file(const fs::path& path, std::string_view text, fs::perms mode = fs::perms(0644));

}  // namespace vornish::test
