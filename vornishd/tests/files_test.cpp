// The daemon's files and environment against a real vornishd: state and
// event files across a hard kill, damaged files, config.toml, zsh
// integration, agent hooks, command search and the agent installer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "vornish/test/daemon_fixture.hpp"

namespace vornish::test {
namespace {

// Polls until `pred` holds; false at the (generous) limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
    // Uses the steady clock, so a change of the system time neither shortens nor stretches the
    // limit.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last try after the limit catches a condition that came true during the final sleep, and
    // gives a limit of zero one check.
    return pred();
}

// Entries of `dir` whose names start with `prefix`.
std::vector<fs::path> starting_with(const fs::path& dir, const std::string& prefix) {
    // directory_iterator returns entries in no fixed order, so callers must not rely on positions
    // when more than one entry matches.
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
    return out;
}

class Files : public DaemonTest {
protected:
    std::string state_file() const { return read_file(data() / "state.json"); }
};

TEST_F(Files, RestartBringsBackWorkspacesWithoutProcesses) {
    auto c = connect();
    ASSERT_EQ(
        c->request("create_group", Json{{"name", "work"}, {"color", "blue"}}).data()["group_id"],
        "g_0");
    std::string ws = open_folder(*c);
    std::string sid = start(*c, ws, "/bin/sh", {"-c", "sleep 60"});
    // Groups, workspaces and surfaces share one counter. The group took 0 and the workspace the
    // number after it, so the surface is s_2, and the group created after the restart is g_3.
    ASSERT_EQ(sid, "s_2");
    ASSERT_TRUE(
        c->request("set_workspace_meta", Json{{"workspace_id", ws}, {"group_id", "g_0"}}).ok());
    // A save follows the reply some time later, so the kill has to wait until the file shows the
    // change. The group's own entry near the top also contains "g_0"; the search therefore starts
    // at offset 200 and asks for the workspace's group_id key too.
    ASSERT_TRUE(eventually([&] {
        return state_file().find("\"g_0\"", 200) != std::string::npos &&
               state_file().find("\"group_id\": \"g_0\"") != std::string::npos;
    }));
    c.reset();
    restart_hard();

    c = connect();
    auto status = c->request("status");
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(status.data()["workspaces"].size(), 1u);
    const Json& w = status.data()["workspaces"][0];
    EXPECT_EQ(w["id"], ws);
    EXPECT_EQ(w["group_id"], "g_0");
    EXPECT_EQ(w["layout"], (Json{{"leaf", {{"surface_id", sid}}}})) << w.dump();
    EXPECT_EQ(status.data()["groups"][0]["name"], "work");
    // The surface's command, folder and size are back; its process is not.
    auto attach = c->request("attach", Json{{"surface_id", sid}});
    // Attaching to a restored surface is answered with the stopped flag set, not refused, so a
    // client can still show it and offer a restart.
    EXPECT_EQ(attach.data().value("stopped", false), true) << attach.res.body;
    std::string text = state_file();
    EXPECT_NE(text.find("\"command\": \"/bin/sh\""), std::string::npos) << text;
    // The id counter goes on past the restored ids.
    EXPECT_EQ(c->request("create_group", Json{{"name", "b"}, {"color", "red"}}).data()["group_id"],
              "g_3");
    // A restart brings the surface's process back.
    auto restarted = c->request("restart_surface", Json{{"surface_id", sid}});
    EXPECT_TRUE(restarted.ok()) << restarted.res.body;
    EXPECT_EQ(restarted.event_names(), (std::vector<std::string>{"surface_restarted"}));
}

TEST_F(Files, OnlyTheLastQuietMomentIsOnDisk) {
    auto c = connect();
    ASSERT_TRUE(c->request("create_group", Json{{"name", "quiet"}, {"color", "blue"}}).ok());
    // The baseline must be on disk before the burst begins, otherwise `quiet` would hold an older
    // state and the comparison after the restart would prove nothing.
    ASSERT_TRUE(eventually([&] { return state_file().find("\"quiet\"") != std::string::npos; }));
    const std::string quiet = state_file();
    // Changes closer together than the debounce period, then a hard kill.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(c->request("create_group",
                               Json{{"name", "burst" + std::to_string(i)}, {"color", "red"}})
                        .ok());
    c.reset();
    // This must follow the burst without delay. A pause longer than the debounce period would let
    // the burst be saved, and the byte comparison below would fail.
    restart_hard();
    EXPECT_EQ(state_file(), quiet);
    auto status = connect()->request("status");
    ASSERT_EQ(status.data()["groups"].size(), 1u);
    EXPECT_EQ(status.data()["groups"][0]["name"], "quiet");
}

TEST_F(Files, FileBytesAndModes) {
    auto c = connect();
    ASSERT_TRUE(c->request("create_group", Json{{"name", "work"}, {"color", "blue"}}).ok());
    // The exact bytes are pinned: key order, two-space indent and no newline at the end. A change
    // to the writer's format has to be made here as well.
    const std::string want =
        "{\n  \"version\": 1,\n  \"groups\": [\n    {\n      \"id\": \"g_0\",\n"
        "      \"name\": \"work\",\n      \"color\": \"blue\",\n      \"order\": 0\n"
        "    }\n  ],\n  \"workspaces\": []\n}";
    ASSERT_TRUE(eventually([&] { return state_file() == want; })) << state_file();
    EXPECT_FALSE(fs::exists(data() / "state.json.tmp"));
    EXPECT_EQ(fs::status(data() / "state.json").permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(data()).permissions(), fs::perms(0700));

    // An event record: a surface that ends.
    std::string ws = open_folder(*c);
    start(*c, ws, "/bin/sh", {"-c", "exit 3"});
    // The file is parsed as soon as it exists, so the test depends on events.json appearing with
    // its full content and not being filled in place.
    ASSERT_TRUE(eventually([&] { return fs::exists(data() / "events.json"); }));
    Json events = Json::parse(read_file(data() / "events.json"));
    EXPECT_EQ(events["version"], 1);
    // The exit record took id 1, the first id of a new log, so the stored next id is 2.
    EXPECT_EQ(events["next_id"], 2);
    ASSERT_EQ(events["records"].size(), 1u);
    EXPECT_EQ(events["records"][0]["kind"], "exit");
    EXPECT_EQ(fs::status(data() / "events.json").permissions(), fs::perms(0600));
}

// Damaged files in the data folder before the start.
class DamagedFiles : public Files {
protected:
    void before_start() override {
        // One file is cut off in the middle of an array and the other is not JSON at all. Both
        // have to be in place before the daemon starts, because they are loaded at start-up.
        write_file(data() / "state.json", "{\"version\": 1, \"groups\": [");
        write_file(data() / "events.json", "not json");
    }
};

TEST_F(DamagedFiles, MovedAsideWithTheirBytes) {
    auto c = connect();
    // The router starts after both files are loaded.
    EXPECT_TRUE(c->request("status").data()["groups"].empty());
    // The rest of the name after the prefix is not fixed, so the files are looked up by prefix and
    // then counted.
    auto state_aside = starting_with(data(), "state.corrupt-");
    auto events_aside = starting_with(data(), "events.corrupt-");
    ASSERT_EQ(state_aside.size(), 1u);
    ASSERT_EQ(events_aside.size(), 1u);
    EXPECT_EQ(read_file(state_aside[0]), "{\"version\": 1, \"groups\": [");
    EXPECT_EQ(read_file(events_aside[0]), "not json");
    // Loading does not write a replacement. state.json stays absent until a change causes a save.
    EXPECT_FALSE(fs::exists(data() / "state.json"));

    // A file that cannot be read (a folder in its place) is moved aside too,
    // so the next save does not replace it.
    c.reset();
    daemon_->kill_hard();
    // There may be no file here, since nothing has been saved after the first one was moved aside.
    // fs::remove then returns false without throwing.
    fs::remove(data() / "state.json");
    // Writing to a path below state.json turns state.json itself into a folder, one with content
    // that can be checked for later.
    write_file(data() / "state.json" / "inside", "keep me");
    start_daemon();
    c = connect();
    ASSERT_TRUE(c->request("status").ok());
    auto again = starting_with(data(), "state.corrupt-");
    // The file set aside by the first start is still there and the folder has joined it, so a
    // second damaged state does not replace the first.
    ASSERT_EQ(again.size(), 2u);
    // Forces a save after the move, which shows both that state.json can be written again and that
    // the saved folder survives it.
    ASSERT_TRUE(c->request("create_group", Json{{"name", "new"}, {"color", "blue"}}).ok());
    ASSERT_TRUE(eventually([&] { return state_file().find("\"new\"") != std::string::npos; }));
    // The two entries come in no fixed order, so the folder is picked out by its type and not by
    // its index.
    bool kept = false;
    for (auto& p : again)
        if (fs::is_directory(p)) kept = read_file(p / "inside") == "keep me";
    EXPECT_TRUE(kept);
}

class ConfigFile : public Files {
protected:
    void before_start() override {
        // The sample mixes a known key whose value lies outside the accepted range, an unknown key
        // in a known section, an unknown section and a comment, so one save can show what becomes
        // of each.
        write_file(data() / "config.toml",
                   "# mine\n[terminal]\nfont_size = 8\nligatures = true\n[other]\nx = 1\n");
    }
};

TEST_F(ConfigFile, LoadAndSave) {
    auto c = connect();
    auto got = c->request("get_config");
    ASSERT_TRUE(got.ok());
    // These are the values in effect, not those in the file: the 8 is reported as 10, and keys
    // missing from the file are filled in from defaults or the environment. The file's own 8
    // survives the save below.
    EXPECT_EQ(got.data(), (Json{{"default_shell", "/bin/sh"},  // VORNISH_SHELL of the daemon
                                {"font_family", "JetBrains Mono"},
                                {"font_size", 10},
                                {"theme", "dark"},
                                {"accent", "blue"}}));

    auto bad = c->request("set_config", Json{{"theme", "neon"}});
    // A refused value is reported with the name of its key as the message, here "theme".
    EXPECT_EQ(bad.res.json["error"]["code"], "BAD_CONFIG");
    EXPECT_EQ(bad.res.json["error"]["msg"], "theme");

    // The request names one key and leaves the others as they were. Values that came from
    // defaults, such as the accent, are not written out, so the file holds just font_size and
    // theme.
    auto set = c->request("set_config", Json{{"theme", "light"}});
    ASSERT_TRUE(set.ok()) << set.res.body;
    EXPECT_EQ(set.event_names(), (std::vector<std::string>{"config_changed"}));
    // The whole record, hand-set font size kept, unknown keys and comments gone.
    EXPECT_EQ(read_file(data() / "config.toml"),
              "[terminal]\nfont_size = 8\n\n[appearance]\ntheme = \"light\"\n");
    EXPECT_EQ(fs::status(data() / "config.toml").permissions(), fs::perms(0644));

    // config.toml a folder: nothing is read, and a save fails changing nothing.
    c.reset();
    daemon_->kill_hard();
    fs::remove(data() / "config.toml");
    // Creates config.toml as a folder with another one inside. The inner folder lets the last
    // check show that the failed save removed nothing.
    fs::create_directories(data() / "config.toml" / "inner");
    start_daemon();
    c = connect();
    // With no readable file the default size of 13 applies, which differs from the 10 seen earlier
    // and so shows that nothing was carried over.
    EXPECT_EQ(c->request("get_config").data()["font_size"], 13);
    auto failed = c->request("set_config", Json{{"accent", "green"}});
    EXPECT_EQ(failed.res.json["error"]["code"], "SAVE_FAILED");
    // This is the system's own text for EISDIR, passed on as the message.
    EXPECT_EQ(failed.res.json["error"]["msg"], "Is a directory");
    // The accent must not change in memory when it could not be saved: no config_changed goes out,
    // and the next get_config still answers blue.
    EXPECT_TRUE(failed.event_names().empty());
    EXPECT_EQ(c->request("get_config").data()["accent"], "blue");
    EXPECT_TRUE(fs::is_directory(data() / "config.toml" / "inner"));
}

TEST_F(Files, NewConfigFileIsPrivate) {
    auto c = connect();
    // An empty request is still a save. With nothing set, both section headers are written without
    // keys.
    ASSERT_TRUE(c->request("set_config", Json::object()).ok());
    EXPECT_EQ(read_file(data() / "config.toml"), "[terminal]\n\n[appearance]\n");
    EXPECT_EQ(fs::status(data() / "config.toml").permissions(), fs::perms(0600));
}

TEST_F(Files, ZshSurfaceMarksBecomeStates) {
    auto c = connect();
    std::string ws = open_folder(*c);
    std::string zsid = start(*c, ws, "zsh");
    fs::path dir = data() / "shellint" / zsid;
    ASSERT_TRUE(c->request("attach", Json{{"surface_id", zsid}}).ok());
    // Pins the size of the generated script, so an edit to the script needs a new number here.
    EXPECT_EQ(read_file(dir / "vornish.zsh").size(), 570u);
    // The prompt mark after start-up.
    auto first = c->wait_for([&](const Frame& f) {
        return f.is_evt("state") && f.json["data"]["surface_id"] == zsid &&
               f.json["data"]["state"] == "idle";
    });
    ASSERT_TRUE(first) << "no prompt mark from zsh";
    // The start-up prompt was awaited first so that its idle state does not end up in `states`.
    // The command prints ZDOTDIR to show which folder zsh was given, then runs false so that the
    // line ends with a failing status. The carriage return stands for the Enter key.
    auto input = c->request(
        "input", Json{{"surface_id", zsid}, {"bytes", base64("echo \"Z=$ZDOTDIR\"; false\r")}});
    ASSERT_TRUE(input.ok());
    std::vector<std::string> states;
    bool recorded = false;
    std::string out;
    // Has side effects: it gathers output, notes an error record and appends states, and returns
    // true just for an idle state of this surface. Frames that skip it are lost to the checks
    // below.
    auto see = [&](const Frame& f) {
        const Json& d = f.json["data"];
        if (f.is_evt("output") && d["surface_id"] == zsid)
            for (auto& b : d["bytes"]) out += char(b.get<int>());
        if (f.is_evt("event") && d["record"]["surface_id"] == zsid &&
            d["record"]["kind"] == "error")
            recorded = true;
        if (!f.is_evt("state") || d["surface_id"] != zsid) return false;
        states.push_back(d["state"]);
        return d["state"] == "idle";
    };
    // The shell's output can come before the reply to the input.
    bool idle = false;
    // see(f) has to stand on the left of ||. The other way round, a true `idle` would
    // short-circuit the call, and the remaining frames would not be collected.
    for (const auto& f : input.before) idle = see(f) || idle;
    // If idle came before the reply, waiting again would hang until the timeout, as no further
    // prompt is due.
    if (!idle) ASSERT_TRUE(c->wait_for(see));
    // The command starting gives work, the status of false gives error, and the new prompt gives
    // idle. The list is compared whole, so an extra or repeated state fails too.
    EXPECT_EQ(states, (std::vector<std::string>{"work", "error", "idle"}));
    // Collecting stops at idle, so the error record must arrive before that state does.
    EXPECT_TRUE(recorded);
    // The output may come after the state that its batch signalled.
    EXPECT_TRUE(output_contains(*c, zsid, "Z=" + dir.string(), 15s, out)) << out;

    ASSERT_TRUE(c->request("close", Json{{"surface_id", zsid}}).ok());
    // The integration folder belongs to one surface and must be gone by the time the close request
    // is answered.
    EXPECT_FALSE(fs::exists(dir));
}

// A `claude` stand-in on the daemon's PATH and a tool folder only the
// enriched search path knows.
class AgentSurface : public Files {
protected:
    void before_start() override {
        // The script writes to a temporary name and then renames it, so a test that waits for
        // claude.env to exist reads it complete. The final exec keeps the process, and with it the
        // surface, running while the hooks folder is examined.
        write_file(home_.path() / "bin" / "claude",
                   "#!/bin/sh\n"
                   "{ echo \"dir=$CLAUDE_CONFIG_DIR\"; echo \"id=$VORNISH_SURFACE_ID\";"
                   " echo \"path=$PATH\"; } > \"$HOME/claude.env.tmp\"\n"
                   "mv \"$HOME/claude.env.tmp\" \"$HOME/claude.env\"\n"
                   "exec sleep 60\n",
                   fs::perms(0755));
        write_file(home_.path() / ".local" / "bin" / "hidden-agent", "#!/bin/sh\n",
                   fs::perms(0755));
        // Lies on the PATH but lacks the execute bit, so a search that checked just for existence
        // would wrongly report it.
        write_file(home_.path() / "bin" / "not-exec", "#!/bin/sh\n", fs::perms(0644));
    }
    std::vector<std::pair<std::string, std::string>> daemon_env() override {
        return {{"PATH", (home_.path() / "bin").string() + ":/usr/bin:/bin"}};
    }
};

TEST_F(AgentSurface, HookSettingsForClaude) {
    auto c = connect();
    std::string ws = open_folder(*c);
    std::string sid = start(*c, ws, "claude");
    fs::path env_file = home_.path() / "claude.env";
    ASSERT_TRUE(eventually([&] { return fs::exists(env_file); }));
    std::string env = read_file(env_file);
    fs::path hooks = data() / "hooks" / sid;
    EXPECT_NE(env.find("dir=" + hooks.string() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("id=" + sid + "\n"), std::string::npos) << env;
    // The enriched search path is also handed to the process in the surface, not just used for the
    // daemon's own lookups.
    EXPECT_NE(env.find((home_.path() / ".local/bin").string()), std::string::npos) << env;
    // The hooks call the vornish tool by its full path beside the daemon binary. canonical
    // resolves symbolic links, so the expected path matches the daemon's real location.
    std::string tool = (fs::canonical(daemon_binary()).parent_path() / "vornish").string();
    std::string settings = read_file(hooks / "settings.json");
    // $VORNISH_SURFACE_ID must appear unexpanded in the settings, since the shell that runs the
    // hook fills it in. The closing quote in the search text makes sure nothing follows the state.
    for (const char* state : {"done", "wait", "work"})
        EXPECT_NE(settings.find("\"command\":\"" + tool +
                                " notify --surface $VORNISH_SURFACE_ID --state " + state + "\""),
                  std::string::npos)
            << settings;
    EXPECT_EQ(settings.back(), '}');
    // The hook's report arrives as set_state; the surface announces it.
    auto set = c->request("set_state", Json{{"surface_id", sid}, {"state", "wait"}});
    EXPECT_TRUE(set.ok());
    ASSERT_TRUE(c->request("close", Json{{"surface_id", sid}}).ok());
    // As with the shell integration, closing the surface removes its folder.
    EXPECT_FALSE(fs::exists(hooks));
}

TEST_F(AgentSurface, WhichAgents) {
    auto c = connect();
    // The last candidate is built with an explicit length because a plain literal would end at the
    // NUL byte. Treated as a C string it would read "sh", which is on the PATH, so it would
    // wrongly be found.
    auto got = c->request("which_agents",
                          Json{{"candidates",
                                {"claude", "hidden-agent", "nope", "", "not-exec", "claude",
                                 "/bin/sh", "/nonexistent/sh", std::string("sh\0x", 4)}}});
    ASSERT_TRUE(got.ok()) << got.res.body;
    // The answer keeps the order and the repeats of the request: "claude" was asked for twice and
    // is listed twice. An absolute path is checked as it stands.
    EXPECT_EQ(got.data()["available"], (Json{"claude", "hidden-agent", "claude", "/bin/sh"}));
}

// `vornishd install-agent` with stand-ins for launchctl and systemctl that log
// their arguments; the daemon's PATH holds nothing else.
class InstallAgent : public ::testing::Test {
protected:
    void SetUp() override {
        tools_ = home_.path() / "tools";
        for (const char* tool : {"launchctl", "systemctl"})
            write_file(tools_ / tool,
                       std::string("#!/bin/sh\necho \"") + tool +
                           " $*\" >> \"$HOME/tools.log\"\necho noise; echo complaint >&2; exit 1\n",
                       fs::perms(0755));
    }
    DaemonProcess run(const std::string& path) {
        return DaemonProcess(home_, {"install-agent"}, {{"PATH", path}}, "install");
    }
    TempHome home_;
    fs::path tools_;
};

TEST_F(InstallAgent, TwiceWithToolsThenWithout) {
    std::string exe = fs::canonical(daemon_binary()).string();
    fs::path plist = home_.path() / "Library" / "LaunchAgents" / "dev.vornish.daemon.plist";
    fs::path unit = home_.path() / ".config" / "systemd" / "user" / "dev.vornish.daemon.service";
    std::string first_plist;
    // The second round runs over the files of the first, so it checks that installing again
    // succeeds and yields the same property list.
    for (int round = 0; round < 2; ++round) {
        DaemonProcess d = run(tools_.string());
        ASSERT_EQ(d.wait_exit(), 0) << d.err();
        // One noise comes from launchctl and two from systemctl, so the tools' standard output
        // passes through. The success line comes after them.
        EXPECT_EQ(d.out(), "noise\nnoise\nnoise\nlaunchd agent installed\n");
        std::string text = read_file(plist);
        if (round == 0) first_plist = text;
        EXPECT_EQ(text, first_plist);
    }
    // rfind with position 0 can match just at the start, which makes this a starts-with check.
    EXPECT_EQ(first_plist.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_NE(first_plist.find("    <string>dev.vornish.daemon</string>\n"), std::string::npos);
    EXPECT_NE(first_plist.find("        <string>" + exe + "</string>\n"), std::string::npos);
    // "</plist>" and its newline are 9 characters, so this checks how the file ends.
    EXPECT_EQ(first_plist.substr(first_plist.size() - 9), "</plist>\n");
    std::string once = "launchctl load " + plist.string() +
                       "\nsystemctl --user daemon-reload\nsystemctl --user enable --now "
                       "dev.vornish.daemon\n";
    // The log is appended to across both rounds, so it must hold the three commands twice, in the
    // same order each time.
    EXPECT_EQ(read_file(home_.path() / "tools.log"), once + once);
    std::string u = read_file(unit);
    EXPECT_NE(u.find("\nExecStart=" + exe + "\n"), std::string::npos) << u;
    EXPECT_NE(u.find("\nRestart=always\n"), std::string::npos) << u;

    // No tool reachable: the files are still written and the install succeeds.
    fs::remove(plist);
    // This folder is not created, so the search for either tool finds nothing. The property list
    // was removed just before, so its return below shows that this run wrote it.
    DaemonProcess bare = run((home_.path() / "empty").string());
    ASSERT_EQ(bare.wait_exit(), 0) << bare.err();
    EXPECT_EQ(bare.out(), "launchd agent installed\n");
    EXPECT_EQ(read_file(plist), first_plist);
}

TEST_F(InstallAgent, FolderInTheWayFails) {
    // A plain file named Library keeps the LaunchAgents folder from being created, so the install
    // fails at its first write.
    write_file(home_.path() / "Library", "a file where the folder goes");
    DaemonProcess d = run(tools_.string());
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.err().rfind("Error: ", 0), 0u) << d.err();
    // No log means that neither tool was started after the failed write.
    EXPECT_FALSE(fs::exists(home_.path() / "tools.log"));
}

// The unit cannot be written after the property list was: a failure that
// says how far the install got.
TEST_F(InstallAgent, UnitThatCannotBeWrittenFailsAfterThePropertyList) {
    // Blocks just the systemd side. The property list goes to another folder and can still be
    // written, which leaves the install half done.
    write_file(home_.path() / ".config" / "systemd", "a file where the folder goes");
    DaemonProcess d = run(tools_.string());
    EXPECT_EQ(d.wait_exit(), 1);
    EXPECT_EQ(d.out(), "noise\n") << "launchctl ran, nothing claims success";
    const fs::path plist = home_.path() / "Library" / "LaunchAgents" / "dev.vornish.daemon.plist";
    EXPECT_TRUE(fs::exists(plist));
    const std::string err = d.err();
    const fs::path unit =
        home_.path() / ".config" / "systemd" / "user" / "dev.vornish.daemon.service";
    // The match stops after the colon because the reason that follows is not pinned here.
    EXPECT_NE(err.find("Error: systemd unit " + unit.string() + ": "), std::string::npos) << err;
    EXPECT_NE(err.find("(the launchd property list " + plist.string() + " was written)\n"),
              std::string::npos)
        << err;
    // launchctl was called once and systemctl not at all, so the unit's commands do not run when
    // the unit could not be written.
    EXPECT_EQ(read_file(home_.path() / "tools.log"), "launchctl load " + plist.string() + "\n");
}

}  // namespace
}  // namespace vornish::test
