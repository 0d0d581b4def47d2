// The vornishd program from its command line to a listening socket.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "vornish/test/daemon_fixture.hpp"

namespace vornish::test {
namespace {

// This is the whole of the expected error output, newline included, because the test compares for
// equality.
constexpr std::string_view kRunning = "another vornishd is already running\n";

// The path comes from the temporary home, so this fits only daemons started without their own
// VORNISH_SOCK; the bind failure test builds its line itself.
std::string listening_line(const TempHome& home) {
    return "vornishd listening on " + home.sock().string() + "\n";
}

TEST(StartUp, HelpPrintsUsageWithoutLockOrFolder) {
    for (std::string arg : {"-h", "--help"}) {
        // Each argument gets a fresh home, so a lock or folder left by one run cannot affect the
        // checks of the next.
        TempHome home;
        DaemonProcess d(home, {arg});
        EXPECT_EQ(d.wait_exit(), 0) << arg;
        EXPECT_EQ(d.out(), "vornishd [install-agent]\n") << arg;
        EXPECT_EQ(d.err(), "") << arg;
        EXPECT_FALSE(fs::exists(home.lock())) << arg;
        EXPECT_FALSE(fs::exists(home.path() / ".vornish")) << arg;
    }
}

// Arguments are matched exactly and by case: a capital "-H", a "help" without dashes and a
// capitalised "Install-agent" are all passed over, and the daemon starts as usual.
TEST(StartUp, OtherFirstArgumentsStartTheDaemon) {
    for (std::string arg : {"-H", "help", "Install-agent"}) {
        TempHome home;
        DaemonProcess d(home, {arg});
        EXPECT_TRUE(d.wait_listening()) << arg;
        EXPECT_EQ(d.err(), listening_line(home)) << arg;
    }
}

TEST(StartUp, InstallAgentReportsItsErrorWithoutStarting) {
    TempHome home;
    // A file where the agents' folder goes.
    std::ofstream(home.path() / "Library") << "x";
    // PATH names a folder that was not created, so no tool can be found through it. The expected
    // error comes from "Library" being a regular file, under which no folder can be made.
    DaemonProcess d(home, {"install-agent"}, {{"PATH", (home.path() / "no-tools").string()}});
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.err(), "Error: Not a directory\n");
    EXPECT_EQ(d.out(), "");
    EXPECT_FALSE(fs::exists(home.lock()));
    EXPECT_FALSE(fs::exists(home.sock()));
}

TEST(StartUp, ListensWithPrivateSocketAndDataFolder) {
    TempHome home;
    DaemonProcess d(home);
    ASSERT_TRUE(d.wait_listening());
    EXPECT_EQ(d.err(), listening_line(home));
    struct stat st {};
    ASSERT_EQ(::stat(home.sock().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits, leaving only the permissions: read and write for the
    // owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::is_directory(home.path() / ".vornish"));
}

TEST(StartUp, SecondDaemonLeavesTheFirstServing) {
    TempHome home;
    DaemonProcess first(home);
    ASSERT_TRUE(first.wait_listening());
    // This client connects before the second daemon starts and is used after that one exits, which
    // shows that existing connections survive. The later client shows that new ones are still
    // accepted.
    Client early(home.sock());
    ASSERT_TRUE(early.connected());

    DaemonProcess second(home, {}, {}, "second");
    // Finding another daemon is reported on the error output, yet the exit status is that of
    // success.
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.err(), kRunning);

    // The first daemon's socket is untouched and its clients keep working.
    EXPECT_TRUE(early.request("health").ok());
    Client late(home.sock());
    EXPECT_TRUE(late.request("health").ok());
}

TEST(StartUp, RestartAfterKillReplacesTheLeftOverSocket) {
    TempHome home;
    {
        DaemonProcess first(home);
        ASSERT_TRUE(first.wait_listening());
        first.kill_hard();
    }
    // Without a left-over socket file the restart would prove nothing, so its presence is checked
    // first.
    ASSERT_TRUE(fs::exists(home.sock()));
    DaemonProcess again(home, {}, {}, "again");
    ASSERT_TRUE(again.wait_listening());
    Client c(home.sock());
    EXPECT_TRUE(c.request("health").ok());
}

// The listening line is written before the socket is bound, so it appears even when binding fails,
// and the error follows it. Seeing that line is therefore no proof that the socket accepts
// clients.
TEST(StartUp, BindFailuresReportAfterTheListeningLine) {
    struct Case {
        std::string name;
        std::function<fs::path(const TempHome&)> prepare;  // gives the socket path
        std::string error;
    };
    std::vector<Case> cases = {
        {"missing folder", [](const TempHome& h) { return h.path() / "missing" / "sock"; },
         "Error: No such file or directory\n"},
        {"regular file",
         [](const TempHome& h) {
             std::ofstream(h.path() / "file") << "keep me";
             return h.path() / "file";
         },
         "Error: Address already in use\n"},
    };
    for (const auto& c : cases) {
        TempHome home;
        // The path must be prepared before the daemon is started, since it is passed in the
        // environment and the regular file has to be in place by then.
        fs::path sock = c.prepare(home);
        DaemonProcess d(home, {}, {{"VORNISH_SOCK", sock.string()}});
        EXPECT_EQ(d.wait_exit(), 1) << c.name;
        EXPECT_EQ(d.err(), "vornishd listening on " + sock.string() + "\n" + c.error) << c.name;
    }
    // A regular file in the socket's place is never removed.
    TempHome home;
    std::ofstream(home.sock()) << "keep me";
    DaemonProcess d(home);
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(read_file(home.sock()), "keep me");
}

TEST(StartUp, MissingHomeFolderIsReported) {
    TempHome home;
    // A home folder that cannot be made: a regular file is in its way.
    std::ofstream(home.path() / "blocked") << "x";
    DaemonProcess d(
        home, {},
        {{"HOME", (home.path() / "blocked").string()}, {"VORNISH_LOCK", ""}, {"VORNISH_SOCK", ""}});
    EXPECT_EQ(d.wait_exit(), 1);
    // A search limited to position 0 is a prefix test; the rest of the message is left open and is
    // printed if the check fails.
    EXPECT_EQ(d.err().rfind("Error: ", 0), 0u) << d.err();
}

}  // namespace
}  // namespace vornish::test
