// Starting a child: its environment, working folder, command lookup, descriptors, session
// and signal state, and the inputs that must make the start fail.

#include "support.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace vornish::pty::test {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// Gives the shell field of the password entry for the real user id, or an empty string when there
// is no entry or no field. getpwuid hands out static storage, so the text is copied into a string
// before another lookup can overwrite it.
std::string login_shell() {
    passwd* pw = getpwuid(getuid());
    return pw && pw->pw_shell ? pw->pw_shell : "";
}

std::string passwd_home() {
    passwd* pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Environment of a real `env` child, each name once at most (a duplicate fails the test).
std::map<std::string, std::string> child_env(const Env& pairs) {
    // A real program prints what arrived after exec, so the checks don't depend on what the spec
    // merely asked for.
    SpawnSpec spec{"env", {}, "/", pairs, 80, 24};
    auto out = run_to_end(spec);
    EXPECT_EQ(out.code, 0);
    std::map<std::string, std::string> env;
    for (const auto& line : lines(out.text)) {
        // Splits at the first '=' only: "A=b=c" gives the name "A" and the value "b=c".
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // emplace keeps the first entry on a repeated name and returns fresh as false, with the
        // iterator on the entry already there.
        auto [it, fresh] = env.emplace(line.substr(0, eq), line.substr(eq + 1));
        EXPECT_TRUE(fresh) << "twice in the environment: " << it->first;
    }
    return env;
}

TEST(Spawn, EnvironmentDefaultsAndPairs) {
    // Set in this process, not in the pairs, so it reaches the child by inheritance alone. The
    // first case expects it unchanged and the seventh expects a pair to replace it.
    ASSERT_EQ(setenv("VORNISH_PTY_INHERITED", "kept", 1), 0);
    struct Case {
        const char* name;
        Env pairs;
        // Names that must be present with exactly these values. Other variables in the child are
        // not compared, since the inherited environment differs between machines.
        std::map<std::string, std::string> expect;
    } cases[] = {
        {"defaults over the inherited environment",
         {},
         {{"TERM", "xterm-256color"},
          {"COLORTERM", "truecolor"},
          {"SHELL", login_shell()},
          {"VORNISH_PTY_INHERITED", "kept"}}},
        {"own TERM keeps the COLORTERM default",
         {{"TERM", "vt100"}},
         {{"TERM", "vt100"}, {"COLORTERM", "truecolor"}}},
        {"both named: only the given values",
         {{"COLORTERM", "24bit"}, {"TERM", "dumb"}},
         {{"TERM", "dumb"}, {"COLORTERM", "24bit"}}},
        {"another case does not count as TERM",
         {{"term", "screen"}},
         {{"TERM", "xterm-256color"}, {"term", "screen"}, {"COLORTERM", "truecolor"}}},
        {"a later pair wins",
         {{"VORNISH_PTY_A", "1"}, {"VORNISH_PTY_B", "x"}, {"VORNISH_PTY_A", "2"}},
         {{"VORNISH_PTY_A", "2"}, {"VORNISH_PTY_B", "x"}}},
        {"a later TERM wins over an earlier one",
         {{"TERM", "a"}, {"TERM", "b"}},
         {{"TERM", "b"}, {"COLORTERM", "truecolor"}}},
        {"pairs replace inherited values and SHELL",
         {{"VORNISH_PTY_INHERITED", "replaced"}, {"SHELL", "/bin/own-shell"}},
         {{"VORNISH_PTY_INHERITED", "replaced"}, {"SHELL", "/bin/own-shell"}}},
        {"an empty value is still a value",
         {{"COLORTERM", ""}},
         {{"COLORTERM", ""}, {"TERM", "xterm-256color"}}},
    };
    // The first case expects SHELL to equal this value, so an account without a login shell stops
    // the test here, before a child is started.
    ASSERT_FALSE(login_shell().empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = child_env(c.pairs);
        for (const auto& [name, value] : c.expect) {
            auto it = env.find(name);
            // Must be an ASSERT: the next line dereferences the iterator, which is not allowed at
            // end().
            ASSERT_NE(it, env.end()) << name;
            EXPECT_EQ(it->second, value) << name;
        }
    }
    unsetenv("VORNISH_PTY_INHERITED");
}

TEST(Spawn, WorkingFolderFallsBackToHome) {
    // Two separate folders, so the path printed by pwd tells whether the requested folder or HOME
    // was chosen.
    TempDir work, home;
    const std::string file = work.str("plain-file");
    write_file(file, "x", std::filesystem::perms(0644));
    const std::string pw_home = passwd_home();
    struct stat st {};
    // The expected result when both the requested folder and HOME are missing: the password
    // entry's home if it is an existing folder, otherwise "/". An account whose home is listed as
    // /nonexistent, with no such folder, therefore expects "/".
    const std::string last_resort =
        !pw_home.empty() && stat(pw_home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? pw_home : "/";
    struct Case {
        const char* name;
        std::string cwd;
        std::string home;
        std::string expect;
    } cases[] = {
        {"existing folder", work.str(), home.str(), work.str()},
        {"missing folder", work.str("missing"), home.str(), home.str()},
        {"a file, not a folder", file, home.str(), home.str()},
        {"empty", "", home.str(), home.str()},
        {"HOME missing too", work.str("missing"), home.str("missing"), last_resort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // HOME goes in as a pair, so the fallback has to follow the child's environment and not
        // the value this process has.
        SpawnSpec spec{"pwd", {}, c.cwd, {{"HOME", c.home}}, 80, 24};
        auto out = run_to_end(spec);
        EXPECT_EQ(out.code, 0);
        ASSERT_FALSE(lines(out.text).empty());
        EXPECT_EQ(lines(out.text).front(), c.expect);
    }
}

// Builds three folders that each hold an entry named vornish-probe, of which only the one in
// "third" can be run. The scripts print their folder's name, so the output shows which was
// started. gtest makes a new fixture object for each test, so each gets its own tree.
class Lookup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(dirs.str("first").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dirs.str("second").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dirs.str("third").c_str(), 0755), 0);
        // Passed over: a folder of that name, then a file without execute bits.
        ASSERT_EQ(mkdir(dirs.str("first/vornish-probe").c_str(), 0755), 0);
        write_file(dirs.str("second/vornish-probe"), "#!/bin/sh\necho second\n",
                   std::filesystem::perms(0644));
        // "$@" repeats the arguments, so the same output also shows that they were passed on.
        write_file(dirs.str("third/vornish-probe"), "#!/bin/sh\necho third \"$@\"\n",
                   std::filesystem::perms(0755));
        // Has execute bits but neither a "#!" line nor a known binary format, so exec itself has
        // to refuse it; PathsAndFailures expects that error to come back from the start.
        write_file(dirs.str("third/not-a-program"), "\x01\x02\x03 garbage\n",
                   std::filesystem::perms(0755));
    }

    // Joins the named folders with ':' and adds the system ones last: {"first", "third"} gives
    // "<dirs>/first:<dirs>/third:/usr/bin:/bin". Order matters, as the search tests rely on the
    // unusable entries coming first.
    std::string path_of(std::initializer_list<const char*> names) const {
        std::string p;
        for (const char* n : names) p += (p.empty() ? "" : ":") + dirs.str(n);
        return p + ":/usr/bin:/bin";
    }

    // Returns the error of a failed start without recording a test failure, which spawn_here would
    // do. An unexpected success yields an empty code, which equals none of the expected errors, so
    // the caller's comparison still fails.
    std::error_code spawn_error(const SpawnSpec& spec) {
        return run([&]() -> asio::awaitable<std::error_code> {
            std::error_code ec;
            auto h = PtyHandle::spawn(co_await asio::this_coro::executor, spec, ec);
            if (h) {
                // Reads to the end and waits, so a child that did start is finished before its
                // handle goes away.
                co_await collect(*h);
                co_return std::error_code{};
            }
            co_return ec;
        });
    }

    TempDir dirs;
};

TEST_F(Lookup, SearchesTheChildsPath) {
    SpawnSpec spec{
        "vornish-probe", {"arg"}, "/", {{"PATH", path_of({"first", "second", "third"})}}};
    auto out = run_to_end(spec);
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(lines(out.text), std::vector<std::string>{"third arg"});
}

TEST_F(Lookup, IgnoresTheDaemonsOwnPath) {
    vornish::test::SavedEnv saved{"PATH"};
    // The probe can be found through this process's PATH but not through the one given to the
    // child, so a successful start would mean the wrong PATH was searched.
    ASSERT_EQ(setenv("PATH", path_of({"third"}).c_str(), 1), 0);
    SpawnSpec spec{"vornish-probe", {}, "/", {{"PATH", "/usr/bin:/bin"}}};
    EXPECT_EQ(spawn_error(spec), std::errc::no_such_file_or_directory);
}

TEST_F(Lookup, SkipsRelativeEntries) {
    // "." would otherwise find the probe in whatever folder the daemon runs in.
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(dirs.str("third"));
    // Both this process and the child use "third" as their folder, so "." and the empty entry
    // between the two colons, which traditionally means the current folder, would each find the
    // probe if they were honoured.
    SpawnSpec spec{"vornish-probe", {}, dirs.str("third"), {{"PATH", ".:third::/usr/bin"}}};
    EXPECT_EQ(spawn_error(spec), std::errc::no_such_file_or_directory);
    // The current folder belongs to the whole process, so later tests would otherwise run in this
    // one.
    std::filesystem::current_path(saved);
}

TEST_F(Lookup, PathsAndFailures) {
    // Counted before the first start, so the final comparison covers the successful run as well as
    // the failed ones.
    const int fds = open_fd_count();
    // A command containing a slash is used as a path, so the useless PATH must not matter.
    auto out =
        run_to_end(SpawnSpec{dirs.str("third/vornish-probe"), {}, "/", {{"PATH", "/nonexistent"}}});
    EXPECT_EQ(lines(out.text), std::vector<std::string>{"third"});

    struct Case {
        std::string command;
        std::errc expect;
    } cases[] = {
        {"vornish-no-such-command", std::errc::no_such_file_or_directory},
        {"", std::errc::no_such_file_or_directory},
        {dirs.str("third/missing"), std::errc::no_such_file_or_directory},
        {dirs.str("third/not-a-program"), std::errc::executable_format_error},
        {dirs.str("first"), std::errc::permission_denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(spawn_error(SpawnSpec{c.command, {}, "/", {{"PATH", path_of({"third"})}}}),
                  c.expect);
    }
    EXPECT_EQ(open_fd_count(), fds) << "a failed start left a descriptor open";
}

TEST(Spawn, NulInAnyTextFailsTheStart) {
    using namespace std::string_literals;
    const int fds = open_fd_count();
    const SpawnSpec good = sh("exit 0");
    std::vector<std::pair<const char*, SpawnSpec>> cases;
    // Copies the good spec and applies one change, so each case has a single reason to be refused.
    auto with = [&](const char* name, auto change) {
        SpawnSpec s = good;
        change(s);
        cases.emplace_back(name, s);
    };
    // The s suffix keeps the text after the NUL: this string has four characters. Cut at the NUL
    // it would be plain "sh" and start normally, so a start that only looked at C strings would
    // pass unnoticed; the other NUL cases work the same way.
    with("command", [](SpawnSpec& s) { s.command = "sh\0x"s; });
    with("argument", [](SpawnSpec& s) { s.args[1] = "exit 0\0exit 1"s; });
    with("working folder", [](SpawnSpec& s) { s.cwd = "/\0tmp"s; });
    with("variable name", [](SpawnSpec& s) { s.env = {{"A\0B"s, "v"}}; });
    with("variable value", [](SpawnSpec& s) { s.env = {{"A", "v\0w"s}}; });
    with("empty variable name", [](SpawnSpec& s) { s.env = {{"", "v"}}; });
    // Written as NAME=value this would be "A=B=v", which reads back as the variable A with the
    // value "B=v".
    with("'=' in a variable name", [](SpawnSpec& s) { s.env = {{"A=B", "v"}}; });
    for (const auto& [name, spec] : cases) {
        SCOPED_TRACE(name);
        std::error_code ec;
        // The context is never run, so the error has to come from the spawn call itself and not
        // from later asynchronous work.
        asio::io_context io;
        EXPECT_FALSE(PtyHandle::spawn(io.get_executor(), spec, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument);
    }
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(Spawn, ChildGetsOnlyTheTerminalAsItsSession) {
    // Descriptors this process leaves inheritable, and another live terminal.
    int null_fd = open("/dev/null", O_RDONLY);
    int pipe_fds[2];
    ASSERT_GE(null_fd, 0);
    ASSERT_EQ(pipe(pipe_fds), 0);

    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // Keeps a second terminal open in this process while the next children start; its
        // descriptor would show up in the listing if it leaked.
        auto other = spawn_here(ex, sh("sleep 30"));
        if (!other) co_return;

        auto ls = spawn_here(ex, SpawnSpec{"ls", {"-1", "/proc/self/fd"}, "/", {}});
        auto listed = co_await collect(*ls);
        EXPECT_EQ(listed.code, 0);
        // 3 is the folder ls itself opened to list it.
        EXPECT_EQ(lines(listed.text), (std::vector<std::string>{"0", "1", "2", "3"}));

        // In /proc/<pid>/stat, fields 1, 5, 6 and 8 are the process id, process group, session and
        // the terminal's foreground group. Splitting on blanks works because the command name
        // "(sh)" has none. With has-tty and the two links this makes four lines.
        auto session =
            spawn_here(ex, sh("set -- $(cat /proc/$$/stat); echo \"$1 $5 $6 $8\"; "
                              ": </dev/tty && echo has-tty; readlink /proc/$$/fd/0 /proc/$$/fd/2"));
        auto out = co_await collect(*session);
        auto l = lines(out.text);
        EXPECT_EQ(l.size(), 4u) << out.text;
        // Guards the indexing below. gtest's ASSERT macros use a plain return, which a coroutine
        // does not allow, hence the check and co_return.
        if (l.size() != 4) co_return;
        std::istringstream ids(l[0]);
        std::string pid, pgrp, sid, tpgid;
        ids >> pid >> pgrp >> sid >> tpgid;
        EXPECT_EQ(pid, std::to_string(session->pid()));
        EXPECT_EQ(sid, pid) << "leads a session of its own";
        EXPECT_EQ(pgrp, pid);
        EXPECT_EQ(tpgid, pid) << "is the terminal's foreground group";
        EXPECT_EQ(l[1], "has-tty") << "the terminal is its controlling terminal";
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(l[2].rfind("/dev/pts/", 0), 0u) << l[2];
        EXPECT_EQ(l[3], l[2]);

        co_await other->kill();
        EXPECT_EQ(co_await other->wait(), 1);
    });
    close(null_fd);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(Spawn, ChildStartsWithDefaultSignals) {
    struct sigaction ignore {
    }, old_pipe{}, old_term{};
    // Exec resets caught signals to their default but keeps ignored ones ignored, and the blocked
    // mask is inherited too. The start has to undo both explicitly.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    ASSERT_EQ(sigaction(SIGTERM, &ignore, &old_term), 0);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGWINCH);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

    auto out =
        run_to_end(SpawnSpec{"grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}, "/", {}});

    // The mask and both actions are put back before the checks, so the rest of the test process
    // runs with its former state.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);

    EXPECT_EQ(out.code, 0);
    // Each mask is 16 hex digits with signal n at bit n-1. On Linux, SIGPIPE (13) and SIGTERM (15)
    // left ignored would show as 0000000000005000 in SigIgn.
    std::vector<std::string> expect{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"};
    EXPECT_EQ(lines(out.text), expect);
}

}  // namespace
}  // namespace vornish::pty::test
