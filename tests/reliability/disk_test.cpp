// A home on a small tmpfs that runs full while the daemon saves: the state
// and event files hold the old or the new content, never a part; the daemon
// lives on, says when a save it waits for failed, and once there is room
// again everything is saved and loads.
//
// The tmpfs is mounted in a private mount namespace: the test starts itself
// again under `unshare -m`, and that inner run does the work.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "reliability.hpp"
#include "vornish/test/daemon_fixture.hpp"

namespace vornish::reliability {
namespace {

using test::Client;
using test::DaemonProcess;
using test::TempHome;

constexpr const char* kInnerFlag = "VORNISH_RELIABILITY_IN_NS";
// Large files, so that a save meets the full disk midway: each workspace holds
// a surface with this many bytes of arguments, and names are as long as allowed.
constexpr std::size_t kBulkBytes = 16 * 1024;
constexpr std::size_t kNameBytes = 256;

// Runs the inner half under `unshare -m`; its exit status.
int run_in_namespace() {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {"unshare", "-m", "--propagation",
                                     "private", self, "--gtest_filter=FullDisk.*"};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kInnerFlag) + "=1");
    env_text.push_back("VORNISH_RELIABILITY_SEED=" + std::to_string(budget().seed));
    env_text.push_back("VORNISH_RELIABILITY_DISK_ROUNDS=" + std::to_string(budget().disk_rounds));
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool namespaces_usable() {
    return ::geteuid() == 0 && std::system("unshare -m true >/dev/null 2>&1") == 0;
}

// A tmpfs over a folder, taken off again before the folder is removed.
class TmpfsMount {
public:
    TmpfsMount(const fs::path& dir, const std::string& size) : dir_(dir) {
        std::string opts = "size=" + size + ",mode=0700";
        ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
    }
    ~TmpfsMount() {
        if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }

private:
    fs::path dir_;
    bool ok_ = false;
};

// Fills the file system with one file until `leave` bytes or fewer are free.
class Filler {
public:
    explicit Filler(fs::path path) : path_(std::move(path)) {}
    ~Filler() { free(); }
    void fill(std::size_t leave) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::string chunk(64 * 1024, 'f');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        // Full now: give back what is to be left.
        off_t size = ::lseek(fd, 0, SEEK_END);
        off_t keep = size > static_cast<off_t>(leave) ? size - static_cast<off_t>(leave) : 0;
        (void)!::ftruncate(fd, keep);
        ::close(fd);
    }
    void free() {
        std::error_code ec;
        fs::remove(path_, ec);
    }

private:
    fs::path path_;
};

// The names of the workspaces by id, as a state file or a status answer holds them.
std::map<std::string, std::string> names_of(const Json& workspaces) {
    std::map<std::string, std::string> out;
    for (const auto& ws : workspaces) out[ws["id"]] = ws["name"];
    return out;
}

// The record ids, in order: the file keeps the oldest first, the answer the newest.
std::vector<std::uint64_t> ids_of(const Json& records) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(r["id"]);
    std::sort(out.begin(), out.end());
    return out;
}

std::string random_name(std::mt19937_64& rng, const std::string& prefix) {
    std::string s = prefix;
    while (s.size() < kNameBytes) s += char('a' + rng() % 26);
    return s;
}

class FullDisk : public ::testing::Test {};

TEST_F(FullDisk, SavesMeetingAFullDiskLeaveWholeFilesAndCatchUp) {
    if (!std::getenv(kInnerFlag)) {
        if (!namespaces_usable())
            GTEST_SKIP() << "the full-disk scenario needs root and `unshare -m`; "
                            "`unshare -m true` failed here, so it did not run";
        EXPECT_EQ(run_in_namespace(), 0) << "the full-disk scenario failed (output above)";
        return;
    }
    int rounds = budget().disk_rounds;
    if (const char* r = std::getenv("VORNISH_RELIABILITY_DISK_ROUNDS")) rounds = std::atoi(r);

    TempHome home;
    TmpfsMount mount(home.path(), "3m");
    ASSERT_TRUE(mount.ok()) << "mounting a tmpfs failed: " << std::strerror(errno);
    const fs::path data = home.path() / ".vornish";
    Filler filler(home.path() / "filler");
    auto rng = rng_for(3000);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    auto daemon = std::make_unique<DaemonProcess>(home);
    ASSERT_TRUE(daemon->wait_listening()) << daemon->err();
    auto c = std::make_unique<Client>(home.sock());

    // Three workspaces with large names, each with a running shell.
    std::vector<std::string> workspaces, surfaces;
    for (int i = 0; i < 3; ++i) {
        fs::path folder = home.path() / ("p" + std::to_string(i));
        fs::create_directories(folder);
        auto open = c->request("open", Json{{"path", folder.string()}});
        ASSERT_TRUE(open.ok()) << open.res.body;
        workspaces.push_back(open.data()["workspace_id"]);
        auto meta = c->request("set_workspace_meta", Json{{"workspace_id", workspaces.back()},
                                                          {"name", random_name(rng, "start-")}});
        ASSERT_TRUE(meta.ok());
        auto applied = c->request("apply_preset", Json{{"workspace_id", workspaces.back()},
                                                       {"preset_id", "1"},
                                                       {"slots", Json::array()}});
        ASSERT_TRUE(applied.ok()) << applied.res.body;
        surfaces.push_back(applied.data()["surface_ids"][0]);
        // It runs on (the bulk is its $0), so no exit adds to the events.
        auto bulk = c->request(
            "new_surface", Json{{"workspace_id", workspaces.back()},
                                {"command", "sh"},
                                {"args", {"-c", "exec sleep 1000", std::string(kBulkBytes, 'b')}},
                                {"cols", 80},
                                {"rows", 24}});
        ASSERT_TRUE(bulk.ok()) << bulk.res.body;
    }

    // Every state and event log the daemon has shown, oldest first.
    std::vector<std::map<std::string, std::string>> states;
    std::vector<std::vector<std::uint64_t>> logs;
    auto note = [&] {
        auto s = c->request("status");
        ASSERT_TRUE(s.ok());
        states.push_back(names_of(s.data()["workspaces"]));
        auto l = c->request("event_log", Json::object());
        ASSERT_TRUE(l.ok());
        logs.push_back(ids_of(l.data()["events"]));
    };
    note();
    std::this_thread::sleep_for(1s);  // saved with room to spare

    // The files on disk are whole and each is one of the shown versions.
    auto check_files = [&](const std::string& when) -> std::pair<std::size_t, std::size_t> {
        std::size_t state_at = 0, log_at = 0;
        std::string text = test::read_file(data / "state.json");
        Json state = Json::parse(text, nullptr, false);
        EXPECT_FALSE(state.is_discarded())
            << when << ": state.json is not whole JSON (" << text.size() << " bytes)";
        if (!state.is_discarded()) {
            auto names = names_of(state["workspaces"]);
            auto it = std::find(states.rbegin(), states.rend(), names);
            EXPECT_NE(it, states.rend()) << when << ": state.json holds a state never shown";
            state_at = static_cast<std::size_t>(states.rend() - it) - 1;
        }
        if (fs::exists(data / "events.json")) {
            std::string etext = test::read_file(data / "events.json");
            Json events = Json::parse(etext, nullptr, false);
            EXPECT_FALSE(events.is_discarded())
                << when << ": events.json is not whole JSON (" << etext.size() << " bytes)";
            if (!events.is_discarded()) {
                auto ids = ids_of(events["records"]);
                auto it = std::find(logs.rbegin(), logs.rend(), ids);
                EXPECT_NE(it, logs.rend()) << when << ": events.json holds a log never shown";
                log_at = static_cast<std::size_t>(logs.rend() - it) - 1;
            }
        }
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data, ec)) {
            std::string name = e.path().filename().string();
            EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << when << ": " << name;
            EXPECT_EQ(name.find(".tmp"), std::string::npos) << when << ": left behind: " << name;
        }
        return {state_at, log_at};
    };
    check_files("before filling");

    int failed_saves = 0, refused_configs = 0;
    int font_size = 14;
    {
        auto set = c->request("set_config", Json{{"font_size", font_size}});
        ASSERT_TRUE(set.ok()) << set.res.body;
    }
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        filler.free();
        // Mostly a full disk, with room left for anything from nothing to more than a save needs.
        const bool full = uniform(0, 3) != 0;
        if (full)
            filler.fill(uniform(0, 2) == 0 ? 0
                                           : static_cast<std::size_t>(
                                                 uniform(0, 9 * static_cast<int>(kBulkBytes))));

        std::string ws = workspaces[static_cast<std::size_t>(uniform(0, 2))];
        auto meta = c->request("set_workspace_meta",
                               Json{{"workspace_id", ws},
                                    {"name", random_name(rng, "r" + std::to_string(round) + "-")}});
        ASSERT_TRUE(meta.ok()) << meta.res.body;
        int ev = uniform(0, 9);
        if (ev < 5) {
            auto set = c->request(
                "set_state", Json{{"surface_id", surfaces[static_cast<std::size_t>(uniform(0, 2))]},
                                  {"state", ev % 2 ? "done" : "wait"}});
            ASSERT_TRUE(set.ok()) << set.res.body;
        } else if (ev == 5) {
            ASSERT_TRUE(c->request("clear_events").ok());
        }
        // The config is saved before the answer: a failed save must say so.
        int wanted = 10 + uniform(0, 8);
        auto set = c->request("set_config", Json{{"font_size", wanted}});
        ASSERT_TRUE(set.res.json.contains("ok")) << "no answer to set_config";
        if (set.ok()) {
            font_size = wanted;
        } else {
            EXPECT_EQ(set.res.json["error"]["code"], "SAVE_FAILED") << set.res.body;
            ++refused_configs;
        }
        EXPECT_EQ(c->request("get_config").data()["font_size"], font_size);
        note();

        std::this_thread::sleep_for(std::chrono::milliseconds(uniform(700, 1000)));
        auto [state_at, log_at] = check_files("round " + std::to_string(round));
        if (state_at + 1 < states.size()) ++failed_saves;
        auto health = c->request("health");
        ASSERT_TRUE(health.ok()) << "the daemon stopped answering on a full disk: "
                                 << daemon->err().substr(0, 2000);
        (void)log_at;
    }

    // Room again: what could not be saved is saved without another change.
    filler.free();
    std::this_thread::sleep_for(2s);
    auto [state_at, log_at] = check_files("after freeing space");
    EXPECT_EQ(state_at + 1, states.size()) << "the last state was not saved once there was room";
    EXPECT_EQ(log_at + 1, logs.size()) << "the last event log was not saved once there was room";

    // And a restart loads all of it.
    EXPECT_TRUE(c->request("shutdown").ok());
    EXPECT_EQ(daemon->wait_exit(), 0);
    c.reset();
    daemon = std::make_unique<DaemonProcess>(home, std::vector<std::string>{},
                                             std::vector<std::pair<std::string, std::string>>{},
                                             "daemon-again");
    ASSERT_TRUE(daemon->wait_listening()) << daemon->err();
    c = std::make_unique<Client>(home.sock());
    EXPECT_EQ(names_of(c->request("status").data()["workspaces"]), states.back());
    EXPECT_EQ(ids_of(c->request("event_log", Json::object()).data()["events"]), logs.back());
    EXPECT_EQ(c->request("get_config").data()["font_size"], font_size);
    check_files("after the restart");
    std::printf(
        "full disk: %d rounds, %d with the state file left at an older version, "
        "%d config saves refused\n",
        rounds, failed_saves, refused_configs);
    EXPECT_TRUE(c->request("shutdown").ok());
    EXPECT_EQ(daemon->wait_exit(), 0);
}

}  // namespace
}  // namespace vornish::reliability
