#pragma once
// Temporary folders for tests: each a fresh folder under /tmp, removed with
// everything in it when the object goes.
#include <filesystem>
#include <string>
#include <string_view>

#include "vornish/test/env.hpp"

namespace vornish::test {

namespace fs = std::filesystem;

class TempDir {
public:
    // `/tmp/<prefix>-XXXXXX`, open to this user only. The path is canonical,
    // so it equals what a child started in it prints as its folder.
    explicit TempDir(std::string_view prefix = "vornish-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    // `rel` inside the folder as text; the folder itself when `rel` is empty.
    std::string str(std::string_view rel = "") const;

private:
    fs::path path_;
};

// A temporary folder to be a daemon's home: HOME, with the daemon's socket
// and instance lock inside it.
class TempHome : public TempDir {
public:
    explicit TempHome(std::string_view prefix = "vornish-home") : TempDir(prefix) {}

    fs::path sock() const { return path() / "sock"; }
    fs::path lock() const { return path() / "daemon.lock"; }
    // HOME, VORNISH_SOCK and VORNISH_LOCK pointing into this home.
    EnvVars env() const;
};

}  // namespace vornish::test
