// The back end against the real vornishd, started by the set-up step in a
// temporary home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge/bridge.hpp"
#include "lib/app_constants.hpp"

#include "test_host.hpp"
#include "vornish/test/env.hpp"
#include "vornish/test/frames.hpp"
#include "vornish/test/temp_dir.hpp"

#ifndef VORNISHD_PATH
#error "VORNISHD_PATH names the daemon built in this tree"
#endif

namespace vornish::test {
namespace {

namespace fs = std::filesystem;

bool alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// Whether something still takes connections on `sock`.
bool listening(const fs::path& sock) {
    int fd = connect_unix(sock);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

class RealDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_env(home_.env());
        ::setenv("VORNISH_SHELL", "/bin/sh", 1);
        ::setenv("VORNISHD_BIN", VORNISHD_PATH, 1);
        ::setenv("VORNISH_UPDATE_URL", "not an address", 1);
        app::backend_setup(host_);
        ASSERT_TRUE(host_->state().get());
        // Known from the start, so that it is ended even when a test fails.
        daemon_pid_ = health_pid();
    }
    void TearDown() override {
        // The daemons we started live in sessions of their own: end them.
        for (pid_t pid : pids_)
            if (pid > 0) ::kill(pid, SIGKILL);
    }
    pid_t health_pid() {
        auto h = page_.run("health");
        EXPECT_TRUE(h.value) << h.error.value_or("");
        if (!h.value) return -1;
        pid_t pid = (*h.value)["pid"].get<pid_t>();
        pids_.push_back(pid);
        return pid;
    }
    app::Outlets::Counts bridge_counts(const std::string& sid) {
        return host_->state().get_as<app::Bridge>()->outlets().counts(sid);
    }
    bool saw_event(const std::string& name, std::size_t n = 1) {
        return host_->log->wait([&](auto& log) {
            std::size_t k = 0;
            for (auto& d : log)
                if (d.kind == Delivery::Event && d.name == name) ++k;
            return k >= n;
        });
    }

    TempHome home_{"vornish-app-daemon"};
    std::vector<pid_t> pids_;
    pid_t daemon_pid_ = -1;
    std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
    Page page_{host_};
};

// The daemon dies; the next request reconnects once, a new daemon is started
// and the request succeeds on its resend.
TEST_F(RealDaemonTest, KilledDaemonIsReplacedOnTheNextRequest) {
    pid_t first = daemon_pid_;
    ASSERT_GT(first, 0);
    ASSERT_NE(::getsid(first), ::getsid(0)) << "the daemon runs in a session of its own";
    ::kill(first, SIGKILL);
    ASSERT_TRUE(saw_event("vornish:disconnected"));

    auto status = page_.run("status");
    ASSERT_TRUE(status.value) << status.error.value_or("");
    EXPECT_TRUE(status.value->contains("workspaces"));
    EXPECT_EQ(host_->log->count_events("vornish:reconnected"), 1u);
    pid_t second = health_pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(host_->log->count_events("vornish:reconnected"), 1u);
}

// A workspace with one shell: the attach answer, typed text echoed back on
// the pane's channel, and events forwarded on the way.
TEST_F(RealDaemonTest, TerminalRoundTrip) {
    fs::path folder = home_.path() / "project";
    fs::create_directories(folder);
    auto opened = page_.run("open", {{"path", folder.string()}});
    ASSERT_TRUE(opened.value) << opened.error.value_or("");
    std::string ws = (*opened.value)["workspace_id"];
    auto preset = page_.run("apply_preset",
                            {{"workspaceId", ws}, {"presetId", "1"}, {"slots", {Json::object()}}});
    ASSERT_TRUE(preset.value) << preset.error.value_or("");
    std::string sid = (*preset.value)["surface_ids"][0];

    ASSERT_FALSE(page_.run("resize", {{"surfaceId", sid}, {"cols", 80}, {"rows", 24}}).error);
    auto attached = page_.run("attach", {{"surfaceId", sid}, {"onOutput", Page::channel(7)}});
    ASSERT_TRUE(attached.value) << attached.error.value_or("");
    EXPECT_TRUE(attached.value->contains("snapshot"));

    std::string line = "echo round-$((20+22))-trip\n";
    Json data = Json::array();
    for (char c : line) data.push_back(static_cast<unsigned char>(c));
    ASSERT_FALSE(page_.run("input", {{"surfaceId", sid}, {"data", data}}).error);
    EXPECT_TRUE(host_->log->wait([](auto& log) {
        std::string text;
        for (auto& d : log)
            if (d.kind == Delivery::Message && d.name == "7") text += output_bytes(d.value);
        return text.find("round-42-trip") != std::string::npos;
    }));

    bool layout_event = false;
    for (auto& d : host_->log->snapshot())
        if (d.kind == Delivery::Event && d.name == "vornish:evt" &&
            d.value["evt"] == "layout_changed")
            layout_event = d.value["data"]["workspace_id"] == ws;
    EXPECT_TRUE(layout_event);
}

// A pane that reports nothing processed gets at most its window of a flood,
// then one behind marker; the other pane's echo still comes meanwhile (live,
// or from the screen where the daemon had to drop it). Once
// it has caught up and attached again, it gets the screen and live output.
TEST_F(RealDaemonTest, FloodedPaneIsBoundedAndCatchesUpFromTheScreen) {
    fs::path folder = home_.path() / "flood";
    fs::create_directories(folder);
    auto opened = page_.run("open", {{"path", folder.string()}});
    ASSERT_TRUE(opened.value) << opened.error.value_or("");
    std::string ws = (*opened.value)["workspace_id"];
    auto preset = page_.run(
        "apply_preset",
        {{"workspaceId", ws}, {"presetId", "2lr"}, {"slots", {Json::object(), Json::object()}}});
    ASSERT_TRUE(preset.value) << preset.error.value_or("");
    std::string flood = (*preset.value)["surface_ids"][0];
    std::string quiet = (*preset.value)["surface_ids"][1];
    for (const auto& sid : {flood, quiet}) {
        ASSERT_FALSE(page_.run("resize", {{"surfaceId", sid}, {"cols", 80}, {"rows", 24}}).error);
        auto a = page_.run("attach",
                           {{"surfaceId", sid}, {"onOutput", Page::channel(sid == flood ? 1 : 2)}});
        ASSERT_TRUE(a.value) << a.error.value_or("");
    }
    auto type = [&](const std::string& sid, const std::string& line) {
        Json data = Json::array();
        for (char c : line) data.push_back(static_cast<unsigned char>(c));
        ASSERT_FALSE(page_.run("input", {{"surfaceId", sid}, {"data", data}}).error);
    };
    // What a channel got so far, and whether it was told it is behind.
    auto text_of = [](const std::vector<Delivery>& log, const std::string& label,
                      bool* behind = nullptr) {
        std::string text;
        for (auto& d : log) {
            if (d.kind != Delivery::Message || d.name != label) continue;
            if (d.value.is_object() && behind) *behind = d.value.value("behind", false);
            text += output_bytes(d.value);
        }
        return text;
    };
    auto got = [&](const std::string& label) { return text_of(host_->log->snapshot(), label); };
    // About 20 MB; the marker's digits are printed, so the echoed command does not match.
    type(flood,
         "yes 0123456789012345678901234567890123456789 | head -c 20000000; echo; echo "
         "FLOOD-$((6*7))-DONE\n");
    ASSERT_TRUE(host_->log->wait([&](auto& log) {
        bool behind = false;
        text_of(log, "1", &behind);
        return behind;
    }));
    type(quiet, "echo quiet-$((40+2))\n");
    // Live, or, where the daemon had to drop it for a reader that did not
    // keep up, from the screen the pane is then sent to fetch.
    bool quiet_behind = false;
    EXPECT_TRUE(host_->log->wait([&](auto& log) {
        return text_of(log, "2", &quiet_behind).find("quiet-42") != std::string::npos ||
               quiet_behind;
    }));
    if (quiet_behind) {
        ASSERT_FALSE(page_.run("detach", {{"surfaceId", quiet}}).error);
        auto again = page_.run("attach", {{"surfaceId", quiet}, {"onOutput", Page::channel(100)}});
        ASSERT_TRUE(again.value) << again.error.value_or("");
        const std::string screen = (*again.value)["snapshot"];
        EXPECT_TRUE(host_->log->wait([&](auto& log) {
            return (screen + text_of(log, "100")).find("quiet-42") != std::string::npos;
        }));
    }
    EXPECT_LE(got("1").size(), app::Outlets::kDefaultWindow);

    // Caught up: the page reports what it had, detaches and attaches again,
    // as often as it falls behind, until the flood's end is on the screen.
    std::string snapshot, shown;
    int label = 2;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (shown.find("FLOOD-42-DONE") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        auto c = bridge_counts(flood);
        if (c.handed > c.processed) {
            ASSERT_FALSE(
                page_.run("ack_output", {{"surfaceId", flood}, {"bytes", c.handed - c.processed}})
                    .error);
        }
        if (c.behind || label == 2) {
            ASSERT_FALSE(page_.run("detach", {{"surfaceId", flood}}).error);
            auto again =
                page_.run("attach", {{"surfaceId", flood}, {"onOutput", Page::channel(++label)}});
            ASSERT_TRUE(again.value) << again.error.value_or("");
            snapshot = (*again.value)["snapshot"].get<std::string>();
        }
        std::this_thread::sleep_for(20ms);
        shown = snapshot + got(std::to_string(label));
    }
    EXPECT_NE(shown.find("FLOOD-42-DONE"), std::string::npos);
}

// shutdown_daemon answers at once; the daemon goes and the page hears of it.
TEST_F(RealDaemonTest, ShutdownDaemon) {
    pid_t pid = daemon_pid_;
    auto out = page_.run("shutdown_daemon");
    EXPECT_EQ(out.value, Json(nullptr));
    EXPECT_TRUE(saw_event("vornish:disconnected"));
    // Reaped by the back end, so the process is gone rather than a zombie.
    for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(pid));
}

// Once the reader has seen the daemon end the stream, the next request goes
// straight to the reconnect: it is answered by a new daemon well before its
// reply time-out would have run out, whether the daemon was shut down or died.
TEST_F(RealDaemonTest, EndedConnectionReconnectsWithoutWaitingForTheReplyTimeOut) {
    for (bool crash : {false, true}) {
        SCOPED_TRACE(crash ? "killed" : "shut down");
        pid_t before = health_pid();
        std::size_t ended_before = host_->log->count_events("vornish:disconnected");
        if (crash)
            ::kill(before, SIGKILL);
        else
            ASSERT_FALSE(page_.run("shutdown_daemon").error);
        ASSERT_TRUE(saw_event("vornish:disconnected", ended_before + 1));
        // A killed daemon's threads end one by one, and the last one lets go
        // of the listener a moment after the connections: a connection made
        // then dies unanswered. The case here is a daemon that is gone (one
        // that shuts down closes its listener first itself).
        for (int i = 0; crash && i < 1000 && listening(home_.sock()); ++i)
            std::this_thread::sleep_for(1ms);

        auto t0 = std::chrono::steady_clock::now();
        auto status = page_.run("status");
        auto waited = std::chrono::steady_clock::now() - t0;
        ASSERT_TRUE(status.value) << status.error.value_or("");
        EXPECT_LT(waited, app::kReplyWait / 2);
        EXPECT_NE(health_pid(), before);
    }
    EXPECT_EQ(host_->log->count_events("vornish:reconnected"), 2u);
}

// Where the socket and the daemon are looked for.
TEST(Discovery, SocketPathAndDaemonProgram) {
    ::setenv("HOME", "/home/someone", 1);
    ::setenv("VORNISH_SOCK", "", 1);
    EXPECT_EQ(std::get<fs::path>(app::socket_path()), "/home/someone/.vornish/sock");
    ::setenv("VORNISH_SOCK", "/tmp/x\xff", 1);  // not valid text: ignored
    EXPECT_EQ(std::get<fs::path>(app::socket_path()), "/home/someone/.vornish/sock");
    ::setenv("VORNISH_SOCK", "/run/v.sock", 1);
    EXPECT_EQ(std::get<fs::path>(app::socket_path()), "/run/v.sock");

    ::setenv("VORNISHD_BIN", "/opt/nowhere/vornishd", 1);
    EXPECT_EQ(app::find_daemon(), "/opt/nowhere/vornishd");  // taken without a look
    ::setenv("VORNISHD_BIN", "", 1);
    // The test program sits in the build tree, beside the daemon's folder.
    EXPECT_EQ(fs::canonical(app::find_daemon()), fs::canonical(VORNISHD_PATH));
}

// A daemon that binds late is waited for; one that never binds is reported
// with both paths.
TEST(Discovery, StartedDaemonMustBind) {
    TempHome home{"vornish-app-bind"};
    set_env(home.env());
    ::setenv("VORNISH_SHELL", "/bin/sh", 1);

    ::setenv("VORNISHD_BIN", "/bin/true", 1);
    auto quitter = std::make_shared<TestHost>();
    testing::internal::CaptureStderr();
    app::backend_setup(quitter);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        "vornish: could not connect to vornishd: daemon spawned (/bin/true) but did not bind " +
            home.sock().string() +
            " in time \xE2\x80\x94 start it manually or set VORNISHD_BIN/VORNISH_SOCK\n");

    fs::path late = home.path() / "late-vornishd";
    std::ofstream(late) << "#!/bin/sh\nsleep 1.5\nexec '" << VORNISHD_PATH << "'\n";
    fs::permissions(late, fs::perms::owner_all);
    ::setenv("VORNISHD_BIN", late.c_str(), 1);
    auto host = std::make_shared<TestHost>();
    app::backend_setup(host);
    ASSERT_TRUE(host->state().get());
    auto h = Page(host).run("health");
    ASSERT_TRUE(h.value) << h.error.value_or("");
    ::kill((*h.value)["pid"].get<pid_t>(), SIGKILL);
}

// A daemon that is still ending holds the instance lock after its socket has
// gone: the one the app starts meanwhile gives way, and the app starts
// another once the lock is free instead of giving up.
TEST(Discovery, ADaemonStillEndingIsWaitedFor) {
    TempHome home{"vornish-app-ending"};
    set_env(home.env());
    ::setenv("VORNISH_SHELL", "/bin/sh", 1);
    ::setenv("VORNISHD_BIN", VORNISHD_PATH, 1);
    const int lock = ::open(home.lock().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    std::thread ending([lock] {
        std::this_thread::sleep_for(600ms);
        ::close(lock);
    });
    auto host = std::make_shared<TestHost>();
    app::backend_setup(host);
    ending.join();
    ASSERT_TRUE(host->state().get());
    auto h = Page(host).run("health");
    ASSERT_TRUE(h.value) << h.error.value_or("");
    ::kill((*h.value)["pid"].get<pid_t>(), SIGKILL);
}

}  // namespace
}  // namespace vornish::test
