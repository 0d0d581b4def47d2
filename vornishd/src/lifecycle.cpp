#include "lifecycle.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "text_util.hpp"

namespace vornish::daemon {

namespace fs = std::filesystem;

LockFile& LockFile::operator=(LockFile&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

LockFile::~LockFile() {
    close();
}

void LockFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

namespace lifecycle {

namespace {

bool is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p: missing parents get 0777 (umask applies), the last folder `mode`.
// An existing folder is fine and keeps its mode. Returns 0 or an errno value.
int create_all(const fs::path& p, mode_t mode) {
    if (p.empty()) return 0;
    if (::mkdir(p.c_str(), mode) == 0) return 0;
    int err = errno;
    if (err == EEXIST) return is_dir(p) ? 0 : EEXIST;
    if (err != ENOENT) return is_dir(p) ? 0 : err;
    fs::path parent = p.parent_path();
    if (parent.empty() || parent == p) return err;
    if (int e = create_all(parent, 0777); e != 0) return e;
    if (::mkdir(p.c_str(), mode) == 0) return 0;
    err = errno;
    if (is_dir(p)) return 0;
    return err;
}

// An honoured override: set, valid UTF-8, not empty; used unchanged.
std::optional<fs::path> override_path(const char* name) {
    auto v = text::env_text(name);
    if (!v) return std::nullopt;
    return fs::path(*v);
}

}  // namespace

std::optional<PasswdEntry> own_passwd_entry() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* out = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || out == nullptr) return std::nullopt;
        break;
    }
    return PasswdEntry{pw.pw_dir ? pw.pw_dir : "", pw.pw_shell ? pw.pw_shell : ""};
}

std::optional<fs::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
    auto entry = own_passwd_entry();
    if (!entry || entry->dir.empty()) return std::nullopt;
    return fs::path(entry->dir);
}

Result<fs::path> vornish_dir() {
    auto home = home_dir();
    if (!home) return Error{std::string(kNoHomeDir)};
    fs::path dir = *home / kDataFolder;
    // The data folder is created 0700 (an existing one keeps its mode).
    if (int e = create_all(dir, 0700); e != 0) return Error::from_errno(e);
    return dir;
}

Result<fs::path> socket_path() {
    if (auto p = override_path("VORNISH_SOCK")) return *p;
    auto dir = vornish_dir();
    if (!dir) return dir.error();
    return *dir / kSocketName;
}

Result<void> clear_stale_socket() {
    auto path = socket_path();
    if (!path) return path.error();
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return Result<void>::success();  // nothing to read
    // Only a socket is removed; a folder still fails as it
    // says; a regular file (or anything else) is left for the bind to refuse.
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    if (!S_ISSOCK(st.st_mode)) return Result<void>::success();
    if (::unlink(path->c_str()) != 0) return Error::from_errno(errno);
    return Result<void>::success();
}

LockOutcome acquire_instance_lock() {
    LockOutcome out;
    fs::path path;
    if (auto p = override_path("VORNISH_LOCK")) {
        path = *p;
    } else {
        auto dir = vornish_dir();
        if (!dir) {
            out.kind = LockOutcome::Kind::Failed;
            out.error = dir.error();
            return out;
        }
        path = *dir / kLockName;
    }
    // A new lock file is 0600; close-on-exec; never truncated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        out.kind = LockOutcome::Kind::Failed;
        out.error = Error::from_errno(errno);
        return out;
    }
    LockFile file(fd);
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        out.kind = LockOutcome::Kind::NotAcquired;
        return out;  // `file` closes here
    }
    out.kind = LockOutcome::Kind::Acquired;
    out.file = std::move(file);
    return out;
}

}  // namespace lifecycle

}  // namespace vornish::daemon
