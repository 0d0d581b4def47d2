#pragma once
// JsonStore, the store of one snapshot file: JsonStateStore keeps
// state.json, JsonEventStore events.json.
//
// No file gives the default snapshot (the state's: version 1, no groups, no
// workspaces; the events': version 1, next_id 1, no records); a damaged file
// is moved to "<stem>.corrupt-<ns>" and the default returned; one that cannot
// be read is moved aside too and its error returned. A save writes
// "<name>.json.tmp", flushes it and renames it over the file.
#include <filesystem>
#include <utility>

#include "store/snapshots.hpp"

namespace vornish::daemon {

template <class S>
class JsonStore final : public Store<S> {
public:
    explicit JsonStore(std::filesystem::path path) : path_(std::move(path)) {}
    Result<S> load() override;
    Result<void> save(const S& snapshot) override;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Made once, in json_store.cpp.
extern template class JsonStore<PersistState>;
extern template class JsonStore<EventLogState>;

using JsonStateStore = JsonStore<PersistState>;
using JsonEventStore = JsonStore<EventLogState>;

}  // namespace vornish::daemon
