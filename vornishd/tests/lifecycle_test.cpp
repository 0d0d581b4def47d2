// Data folder, socket path and instance lock.
#include "lifecycle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "vornish/test/env.hpp"
#include "vornish/test/temp_dir.hpp"

namespace vornish::daemon {
namespace {

namespace fs = std::filesystem;
using lifecycle::acquire_instance_lock;
using lifecycle::clear_stale_socket;
using lifecycle::socket_path;
using lifecycle::vornish_dir;

// A temporary folder as HOME, with VORNISH_SOCK / VORNISH_LOCK unset; the
// previous environment comes back afterwards.
class Lifecycle : public ::testing::Test {
protected:
    // home_ is only a name at this point: the folder is not created here, and tests that need it
    // make it themselves or let the code under test do so.
    void SetUp() override {
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("VORNISH_SOCK");
        ::unsetenv("VORNISH_LOCK");
    }
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
    // special bit fails the comparison too.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // bind creates the file and close does not remove it. The ASSERT macros need a void function
    // and leave only this helper, so the caller has to check that the socket is really there.
    static void make_socket(const fs::path& p) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Strictly less, which leaves room for the terminating zero that strcpy writes.
        ASSERT_LT(p.native().size(), sizeof(addr.sun_path));
        std::strcpy(addr.sun_path, p.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(fd);  // a socket file left behind, as by a killed daemon
    }
    // Runs `f` in a child process; its return value is the exit status.
    template <class F>
    static int in_child(F f) {
        // The child starts with the parent's environment, so it sees the same HOME and overrides.
        // It leaves through _exit, which skips the fixture's destructors; they would otherwise
        // clean up the temporary folder while the parent still uses it.
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(f());
        int status = 0;
        ::waitpid(pid, &status, 0);
        // 100 stands for a child that did not exit normally; the functions run here return 0, 1 or
        // 10 to 16, so it cannot be mistaken for their result.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    }

    // tmp_ comes first because root_ is taken from it and home_ from root_; env_ is destroyed
    // before the folder is.
    vornish::test::TempDir tmp_{"vornish-life"};
    vornish::test::SavedEnv env_{"HOME", "VORNISH_SOCK", "VORNISH_LOCK"};
    fs::path root_ = tmp_.path(), home_ = root_ / "home";
};

TEST_F(Lifecycle, DataFolderCreated0700WithParents) {
    // The home folder itself must be missing, or the test would not show that parents are created
    // as well.
    ASSERT_FALSE(fs::exists(home_));
    auto dir = vornish_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(*dir, home_ / ".vornish");
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_EQ(mode_of(*dir), 0700u);
    // A second call is fine.
    EXPECT_TRUE(vornish_dir());
}

TEST_F(Lifecycle, ExistingFolderKeepsItsMode) {
    // The umask may narrow the mode given here, so chmod sets 0755 explicitly before the call.
    fs::create_directories(home_ / ".vornish");
    ::chmod((home_ / ".vornish").c_str(), 0755);
    ASSERT_TRUE(vornish_dir());
    EXPECT_EQ(mode_of(home_ / ".vornish"), 0755u);
}

TEST_F(Lifecycle, FileInPlaceOfTheFolderFails) {
    fs::create_directories(home_);
    std::ofstream(home_ / ".vornish") << "x";
    auto dir = vornish_dir();
    ASSERT_FALSE(dir);
    // The plain system error text is expected: the name is taken, but not by a folder.
    EXPECT_EQ(dir.error().message, std::strerror(EEXIST));
    // socket_path and the lock pass the error on.
    EXPECT_FALSE(socket_path());
    auto lock = acquire_instance_lock();
    // failed() is kept apart from not_acquired(): the first means the lock could not be tried, the
    // second that another holder has it.
    EXPECT_TRUE(lock.failed());
    EXPECT_EQ(lock.error.message, std::strerror(EEXIST));
}

// An unset, empty or badly encoded value falls back to the default path, which also creates the
// data folder. Any other value is returned as it stands: "rel/sock" is not made absolute, and a
// missing folder is neither an error nor created.
TEST_F(Lifecycle, SocketPathOverride) {
    struct Case {
        const char* what;
        std::optional<std::string> value;
        std::optional<std::string> want;  // none: the default path
    } cases[] = {
        {"unset", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt},
        {"invalid UTF-8", "/tmp/bad\xff", std::nullopt},
        {"set", "/tmp/some.sock", "/tmp/some.sock"},
        {"relative", "rel/sock", "rel/sock"},
        {"missing folder", "/nonexistent-vornish/dir/sock", "/nonexistent-vornish/dir/sock"},
    };
    for (const auto& c : cases) {
        // Starts each case without a data folder, so the checks below show what this call created
        // and not an earlier one.
        fs::remove_all(home_);
        if (c.value)
            ::setenv("VORNISH_SOCK", c.value->c_str(), 1);
        else
            ::unsetenv("VORNISH_SOCK");
        auto p = socket_path();
        ASSERT_TRUE(p) << c.what;
        if (c.want) {
            EXPECT_EQ(*p, fs::path(*c.want)) << c.what;
            EXPECT_FALSE(fs::exists(home_ / ".vornish")) << c.what << ": nothing created";
        } else {
            EXPECT_EQ(*p, home_ / ".vornish" / "sock") << c.what;
            EXPECT_TRUE(fs::is_directory(home_ / ".vornish")) << c.what;
        }
    }
    // The override with the missing folder must not have led to that folder being made.
    EXPECT_FALSE(fs::exists("/nonexistent-vornish"));
}

TEST_F(Lifecycle, ClearStaleSocketRemovesASocket) {
    // Asking for the path also creates the data folder, without which the bind in make_socket
    // would fail.
    auto p = socket_path();
    ASSERT_TRUE(p);
    make_socket(*p);
    ASSERT_TRUE(fs::is_socket(*p));
    auto r = clear_stale_socket();
    EXPECT_TRUE(r) << r.error().message;
    // symlink_status looks at the directory entry itself, so a link left under this name would
    // count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(*p)));
}

// Only a socket is removed. A missing entry, a regular file and a dangling link are all successes
// that change nothing; a folder is the one error.
TEST_F(Lifecycle, ClearStaleSocketCases) {
    enum class Entry { Nothing, RegularFile, Folder, DanglingLink };
    struct Case {
        const char* what;
        Entry entry;
        bool ok;
        bool still_there;
    } cases[] = {
        {"nothing", Entry::Nothing, true, false},
        {"regular file left alone (design 4.4)", Entry::RegularFile, true, true},
        {"folder fails", Entry::Folder, false, true},
        {"dangling link left", Entry::DanglingLink, true, true},
    };
    fs::path sock = root_ / "override.sock";
    ::setenv("VORNISH_SOCK", sock.c_str(), 1);
    for (const auto& c : cases) {
        // Clears the entry of the previous case; for a link this removes the link and not its
        // target.
        fs::remove_all(sock);
        switch (c.entry) {
            case Entry::Nothing:
                break;
            case Entry::RegularFile:
                std::ofstream(sock) << "keep me";
                break;
            case Entry::Folder:
                fs::create_directory(sock);
                break;
            case Entry::DanglingLink:
                fs::create_symlink(root_ / "missing-target", sock);
                break;
        }
        auto r = clear_stale_socket();
        EXPECT_EQ(r.ok(), c.ok) << c.what;
        // There is an error to read only when the call failed, so the message is checked for the
        // folder case alone.
        if (!c.ok) {
            EXPECT_EQ(r.error().message, std::strerror(EISDIR)) << c.what;
        }
        // A plain exists() follows links and would report the dangling one as gone.
        EXPECT_EQ(fs::exists(fs::symlink_status(sock)), c.still_there) << c.what;
    }
    // The dangling link of the last case is still in place, so this write goes through it and
    // creates missing-target. The call below therefore meets a link to a regular file, and the
    // text read back shows that the target was left untouched.
    std::ofstream(sock) << "keep me";
    ASSERT_TRUE(clear_stale_socket());
    std::ifstream in(sock);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

TEST_F(Lifecycle, LockDefaultPathAndSecondProcess) {
    auto lock = acquire_instance_lock();
    ASSERT_TRUE(lock.acquired()) << lock.error.message;
    // The lock lasts as long as this file stays open, so the caller has to keep the returned
    // object; the test closes it further down to let go.
    EXPECT_TRUE(lock.file.is_open());
    fs::path path = home_ / ".vornish" / "daemon.lock";
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(mode_of(path), 0600u);
    // Nothing is written to the lock file, not even a process id.
    EXPECT_EQ(fs::file_size(path), 0u);
    // Programs started by the daemon must not inherit the descriptor across exec.
    EXPECT_NE(::fcntl(lock.file.fd(), F_GETFD) & FD_CLOEXEC, 0);

    // A second process while this one holds the file: not acquired.
    EXPECT_EQ(in_child([] { return acquire_instance_lock().not_acquired() ? 0 : 1; }), 0);
    // After the holder closes it: acquired.
    lock.file.close();
    EXPECT_EQ(in_child([] { return acquire_instance_lock().acquired() ? 0 : 1; }), 0);
}

TEST_F(Lifecycle, LockHeldByAnotherProcessThatEnds) {
    // ready carries the child's report to the parent, go carries the parent's permission to end.
    // Together they keep the child alive and holding the lock while the parent tries for it.
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child never closes the lock file itself: it is released when the process ends, as it
        // would be for a daemon that was killed.
        auto l = acquire_instance_lock();
        char c = l.acquired() ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has tried for the lock, so the attempt below cannot come too early.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_TRUE(acquire_instance_lock().not_acquired());
    (void)!::write(go[1], "x", 1);
    ::waitpid(pid, nullptr, 0);
    // Comes after waitpid, so the holder is certainly gone by now.
    EXPECT_TRUE(acquire_instance_lock().acquired());
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

TEST_F(Lifecycle, LockOverrides) {
    fs::path custom = root_ / "custom.lock";
    {
        std::ofstream(custom) << "content";  // never truncated
    }
    ::setenv("VORNISH_LOCK", custom.c_str(), 1);
    {
        auto lock = acquire_instance_lock();
        ASSERT_TRUE(lock.acquired());
        // Seven bytes is the length of "content": opening the file for the lock left it as it was.
        EXPECT_EQ(fs::file_size(custom), 7u);
        EXPECT_FALSE(fs::exists(home_ / ".vornish"));  // no data folder for the override
    }
    ::setenv("VORNISH_LOCK", "", 1);  // empty counts as absent
    {
        // The block ends the life of this lock before the next override is tried.
        auto lock = acquire_instance_lock();
        ASSERT_TRUE(lock.acquired());
        EXPECT_TRUE(fs::exists(home_ / ".vornish" / "daemon.lock"));
    }
    ::setenv("VORNISH_LOCK", (root_ / "missing" / "x.lock").c_str(), 1);
    // The parent folder of an override is not created, unlike the data folder of the default path,
    // so the open reports ENOENT.
    auto lock = acquire_instance_lock();
    EXPECT_TRUE(lock.failed());  // an error, not "not acquired"
    EXPECT_EQ(lock.error.message, std::strerror(ENOENT));
    ::setenv("VORNISH_LOCK", root_.c_str(), 1);  // a folder: the open fails
    EXPECT_TRUE(acquire_instance_lock().failed());
}

TEST_F(Lifecycle, EmptyHomeFallsBackToPasswordEntry) {
    ::setenv("HOME", "", 1);
    // Needs the uid that runs the tests to have a password entry; without one there is no home
    // folder to fall back to.
    auto home = lifecycle::home_dir();
    ASSERT_TRUE(home);
    EXPECT_NE(*home, fs::path(""));
}

TEST_F(Lifecycle, NoHomeDir) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a uid without a password entry";
    // Runs in a child because the change of uid cannot be taken back. Each step returns its own
    // number, so the status reported by the parent tells which one failed; 0 means all passed.
    int status = in_child([] {
        ::unsetenv("HOME");
        ::unsetenv("VORNISH_SOCK");
        ::unsetenv("VORNISH_LOCK");
        // A uid with no password-database entry.
        if (::setuid(54321) != 0) return 10;
        if (lifecycle::home_dir()) return 11;
        // The same message has to come through unchanged from each function that needs the data
        // folder, down to the lock.
        auto d = vornish_dir();
        if (d || d.error().message != "no home dir") return 12;
        auto s = socket_path();
        if (s || s.error().message != "no home dir") return 13;
        auto c = clear_stale_socket();
        if (c || c.error().message != "no home dir") return 14;
        auto l = acquire_instance_lock();
        // Without a home folder the lock reports an error, not a lock held by someone else.
        if (!l.failed() || l.error.message != "no home dir") return 15;
        ::setenv("HOME", "", 1);  // empty counts as unset
        if (vornish_dir()) return 16;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vornish::daemon
