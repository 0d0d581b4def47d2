#pragma once
// Interface: JsonStateStore, the state file's store.
//
//   class JsonStateStore : StateStore { explicit JsonStateStore(std::filesystem::path); };
//   Result<PersistState> load();  Result<void> save(const PersistState&);
//
// No file gives the default snapshot (version 1, no groups, no workspaces);
// a damaged file is moved to "<stem>.corrupt-<ns>" and the default returned;
// one that cannot be read is moved aside too and its error returned. A save
// writes "<name>.json.tmp", flushes it and renames it over the file.
#include <filesystem>
#include <utility>

#include "store/snapshots.hpp"

namespace vornish::daemon {

class JsonStateStore final : public StateStore {
public:
    explicit JsonStateStore(std::filesystem::path path) : path_(std::move(path)) {}
    Result<PersistState> load() override;
    Result<void> save(const PersistState& state) override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vornish::daemon
