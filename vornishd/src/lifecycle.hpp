#pragma once
// The data folder, socket path and instance lock. Nothing is cached: every
// call looks again.
//
// Errors are values: Error::message is "no home dir" or the operating
// system's text of the failed operation. Nothing is printed here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vornish::daemon {

// The open lock file; the instance lock lasts exactly as long as it is open.
// Move-only; closes the descriptor when destroyed.
class LockFile {
public:
    LockFile() = default;
    explicit LockFile(int fd) : fd_(fd) {}
    LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    LockFile& operator=(LockFile&& o) noexcept;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile();

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

struct LockOutcome {
    enum class Kind : std::uint8_t { Acquired, NotAcquired, Failed };
    Kind kind = Kind::Failed;
    LockFile file;  // Acquired: the open lock file
    Error error;    // Failed: what went wrong

    bool acquired() const { return kind == Kind::Acquired; }
    bool not_acquired() const { return kind == Kind::NotAcquired; }
    bool failed() const { return kind == Kind::Failed; }
};

namespace lifecycle {

inline constexpr std::string_view kNoHomeDir = "no home dir";
inline constexpr std::string_view kDataFolder = ".vornish";
inline constexpr std::string_view kSocketName = "sock";
inline constexpr std::string_view kLockName = "daemon.lock";
inline constexpr std::string_view kStateName = "state.json";
inline constexpr std::string_view kEventsName = "events.json";
inline constexpr std::string_view kConfigName = "config.toml";

// HOME when set and not empty, else the password entry's home folder.
std::optional<std::filesystem::path> home_dir();

// The current user's entry in the password database (home folder, login shell).
struct PasswdEntry {
    std::string dir;
    std::string shell;
};
std::optional<PasswdEntry> own_passwd_entry();

// The home folder joined with ".vornish", created with its missing parents
// (the folder itself 0700; an existing folder keeps its mode).
Result<std::filesystem::path> vornish_dir();

// VORNISH_SOCK when set, valid UTF-8 and not empty (unchanged, nothing
// created); else vornish_dir()/"sock".
Result<std::filesystem::path> socket_path();

// Removes a socket left at socket_path(). Nothing there (or a status that
// cannot be read): success. A socket: unlinked, a failure returned. A folder:
// the error "Is a directory". Anything else (a regular file...) is left alone.
Result<void> clear_stale_socket();

// VORNISH_LOCK when honoured, else vornish_dir()/"daemon.lock"; opened for
// writing, created 0600 when missing, never truncated, close-on-exec; then
// flock(LOCK_EX | LOCK_NB). Open failure → Failed; any lock failure → NotAcquired.
LockOutcome acquire_instance_lock();

}  // namespace lifecycle

}  // namespace vornish::daemon
