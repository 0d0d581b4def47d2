/*
 * Reads and writes whole files as raw bytes; one that cannot be opened reads as empty text.
 */
#include "vornish/test/files.hpp"

#include <fstream>
#include <sstream>

namespace vornish::test {

std::string read_file(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, std::string_view text, fs::perms mode) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    // The temporary stream has closed by now, so even a read-only mode cannot block the write.
    fs::permissions(path, mode);
}

}  // namespace vornish::test
