#pragma once
// Loading and saving one snapshot file in the daemon's pretty JSON form;
// shared by the state and event stores.
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "error.hpp"
#include "store/files.hpp"
#include "vornish/proto/mapping.hpp"

namespace vornish::daemon::json_file {

// No file: the default snapshot, nothing created. A file that cannot be read
// or does not parse is moved aside first, so no later save replaces its bytes.
template <class T>
Result<T> load(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return T{};
    auto bytes = files::read_all(path);
    if (!bytes) {
        files::move_aside(path);
        return bytes.error();
    }
    auto parsed = proto::from_text<T>(*bytes);
    if (!parsed) {
        files::move_aside(path);
        return T{};
    }
    return std::move(*parsed);
}

// Writes through "<name>.json.tmp" beside the file: a reader sees the old
// content or the new, never a part.
template <class T>
Result<void> save(const std::filesystem::path& path, const T& snapshot) {
    if (path.has_parent_path())
        if (auto made = files::make_private_dirs(path.parent_path()); !made) return made;
    std::string text = proto::to_pretty(snapshot);
    std::filesystem::path tmp = path;
    tmp.replace_extension("json.tmp");
    return files::write_atomic(path, text, tmp, 0600);
}

}  // namespace vornish::daemon::json_file
