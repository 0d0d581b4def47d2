#pragma once
// Interface: JsonStateStore, the state file's store.
//
//   class JsonStateStore : StateStore { explicit JsonStateStore(std::filesystem::path); };
//   Result<PersistState> load();  Result<void> save(const PersistState&);
//
// STAND-IN: load gives the default snapshot (version 1, no groups, no
// workspaces) and save writes nothing and succeeds; the next piece of work
// replaces the bodies (file form, move-aside, atomic save) behind this interface.
#include <filesystem>
#include <utility>

#include "persist_state.hpp"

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
