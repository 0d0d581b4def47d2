/*
 * Reads, writes, renames and creates the daemon's files with direct system calls and
 * std::filesystem. Failures come back as errors built from errno, except from move_aside and
 * resolve_links, which report none. Both writers go through write_fd: one fills a temporary file
 * and renames it, the other writes in place.
 */
#include "store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace vornish::daemon::files {

namespace fs = std::filesystem;

namespace {

// A system call stops at the first NUL, so a path "a\0b" would act on "a"; callers refuse it with
// EINVAL instead.
bool has_nul(const fs::path& p) {
    return p.native().find('\0') != std::string::npos;
}

Result<void> write_fd(int fd, std::string_view bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // write may take fewer bytes than asked: with 10 bytes and a first write of 4, the next
        // starts at offset 4.
        ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        off += static_cast<std::size_t>(n);
    }
    return Result<void>::success();
}

}  // namespace

Result<std::string> read_all(const fs::path& path) {
    if (has_nul(path)) return Error::from_errno(EINVAL);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            int e = errno;
            ::close(fd);
            return Error::from_errno(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<void> write_atomic(const fs::path& target, std::string_view bytes, const fs::path& tmp,
                          mode_t mode) {
    if (has_nul(target) || has_nul(tmp)) return Error::from_errno(EINVAL);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Error::from_errno(errno);
    auto fail = [&](int e) -> Result<void> {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return Error::from_errno(e);
    };
    // An old temporary file keeps its bits otherwise.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (auto w = write_fd(fd, bytes); !w) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return w.error();
    }
    // The data must be on the device before the rename, or a crash could leave the target's name
    // on an incomplete file.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(errno);
    }
    if (::close(fd) != 0) {
        // The descriptor is not to be closed again after a failed close, so fail() must skip it
        // and only unlink.
        fd = -1;
        return fail(errno);
    }
    fd = -1;
    if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
    return Result<void>::success();
}

void move_aside(const fs::path& path) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::uint64_t stamp = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
    fs::path aside = path;
    // Replaces the last extension: "state.json" becomes "state.corrupt-<stamp>".
    aside.replace_extension("corrupt-" + std::to_string(stamp));
    std::error_code ec;
    fs::rename(path, aside, ec);
}

Result<void> make_private_dirs(const fs::path& path) {
    if (has_nul(path)) return Error::from_errno(EINVAL);
    if (path.empty()) return Result<void>::success();
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder.
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Result<void>::success();
        return Error::from_errno(ENOTDIR);
    }
    // Parents come first, as mkdir makes one level only. The root is its own parent, which would
    // otherwise recurse without end.
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto up = make_private_dirs(path.parent_path()); !up) return up;
    }
    // EEXIST means something else made the entry since the first stat; the second stat checks that
    // it is a folder.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno);
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR);
    return Result<void>::success();
}

// Works in place without a flush to the device, so a reader can see a partly written file.
Result<void> write_plain(const fs::path& path, std::string_view bytes) {
    if (has_nul(path)) return Error::from_errno(EINVAL);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Error::from_errno(errno);
    auto w = write_fd(fd, bytes);
    int closed = ::close(fd);
    if (!w) return w;
    if (closed != 0) return Error::from_errno(errno);
    return Result<void>::success();
}

fs::path resolve_links(const fs::path& path) {
    fs::path cur = path;
    // The bound ends link cycles: a -> b -> a gives back the original path after 40 hops.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(cur, ec))) return cur;
        fs::path next = fs::read_symlink(cur, ec);
        if (ec) return cur;
        // A relative target counts from the link's own folder: /a/l -> ../b becomes /a/../b, which
        // is not normalized.
        cur = next.is_absolute() ? next : cur.parent_path() / next;
    }
    return path;
}

}  // namespace vornish::daemon::files
