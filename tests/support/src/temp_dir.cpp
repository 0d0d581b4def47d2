/*
 * Creates a uniquely named folder, deletes it with the object, and derives a daemon's environment
 * from its path.
 */
#include "vornish/test/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>

namespace vornish::test {

TempDir::TempDir(std::string_view prefix) {
    // mkdtemp writes the chosen name over the X's, so it needs a string of its own.
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
    // Takes any removal error, which must not throw out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::str(std::string_view rel) const {
    return rel.empty() ? path_.string() : (path_ / rel).string();
}

EnvVars TempHome::env() const {
    return {{"HOME", path().string()},
            {"VORNISH_SOCK", sock().string()},
            {"VORNISH_LOCK", lock().string()}};
}

}  // namespace vornish::test
