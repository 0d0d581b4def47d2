// What a surface's environment gets: agent hook settings, zsh integration,
// the search path; the per-surface files and their removal; the agent plist.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launchd.hpp"
#include "model/config.hpp"
#include "surface/hooks.hpp"
#include "surface/spawn_env.hpp"
#include "vornish/test/env.hpp"
#include "vornish/test/files.hpp"
#include "vornish/test/temp_dir.hpp"

namespace vornish::daemon {
namespace {

namespace fs = std::filesystem;
using vornish::test::read_file;

// Checks what spawn_env gives a surface, both in its environment and on disk, and then the
// command-name rule, the launchd and systemd texts and the case with no home folder. The
// SurfaceFiles tests run with a temporary folder as HOME, so files land under home_/.vornish,
// where hooks() and shellint() find them by surface id. A test calls spawn_env first, compares the
// names and values it returns, then reads the files back. The last test changes its uid and
// environment, so it does that in a forked child and reads the result from the exit status.
std::string first_line(const fs::path& p) {
    std::string t = read_file(p);
    return t.substr(0, t.find('\n'));
}

class SurfaceFiles : public ::testing::Test {
protected:
    // A ZDOTDIR inherited from whoever runs the tests would change the expected .zshrc text, so it
    // is cleared. The old values are already held by env_, since members are built before SetUp
    // runs.
    void SetUp() override {
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("ZDOTDIR");
    }
    // With no label given, agent_label stays unset and the command alone decides what the surface
    // gets.
    static proto::SurfaceSpec spec(std::string command, std::optional<std::string> label = {}) {
        proto::SurfaceSpec s;
        s.command = std::move(command);
        s.agent_label = std::move(label);
        return s;
    }
    // Keeps the order of the pairs, so comparisons with this list check the order of the variables
    // as well as which ones are there.
    static std::vector<std::string> names(const EnvPairs& env) {
        std::vector<std::string> out;
        for (auto& [k, v] : env) out.push_back(k);
        return out;
    }
    fs::path hooks(const std::string& id) const { return home_ / ".vornish" / "hooks" / id; }
    fs::path shellint(const std::string& id) const { return home_ / ".vornish" / "shellint" / id; }

    // The order of these members matters: home_ is initialised from tmp_, and destruction runs
    // backwards, so env_ goes before the folder that HOME points to.
    vornish::test::TempDir tmp_{"vornish-hooks"};
    vornish::test::SavedEnv env_{"HOME", "ZDOTDIR"};
    fs::path home_ = tmp_.path();
};

// The name has to match exactly, case included, and is taken from the last path component:
// "/opt/claude/" counts as claude, "claude-code" and "/bin/Claude" do not. A claude label on a zsh
// command gives the agent's variable in place of ZDOTDIR. A command without a usable last
// component, such as "/x/zsh/..", still gets PATH.
TEST_F(SurfaceFiles, WhichSurfacesGetWhat) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        proto::SurfaceSpec spec;
        V want;
        bool agent_hooks;
    } cases[] = {
        {"claude in any folder", spec("/usr/local/bin/claude"), V{"CLAUDE_CONFIG_DIR", "PATH"},
         true},
        {"bare claude", spec("claude"), V{"CLAUDE_CONFIG_DIR", "PATH"}, true},
        {"zsh labelled claude", spec("zsh", "claude"), V{"CLAUDE_CONFIG_DIR", "PATH"}, true},
        {"claude with a suffix", spec("claude-code"), V{"PATH"}, false},
        {"Claude in capitals", spec("/bin/Claude"), V{"PATH"}, false},
        {"trailing slash", spec("/opt/claude/"), V{"CLAUDE_CONFIG_DIR", "PATH"}, true},
        {"/bin/zsh", spec("/bin/zsh"), V{"ZDOTDIR", "PATH"}, false},
        {"bash", spec("/bin/bash"), V{"PATH"}, false},
        {"ends in ..", spec("/x/zsh/.."), V{"PATH"}, false},
        {"empty command", spec(""), V{"PATH"}, false},
    };
    std::uint64_t n = 0x10;
    for (auto& c : cases) {
        std::string id = "s_" + std::to_string(n++);
        SpawnEnv env = spawn_env(id, c.spec);
        EXPECT_EQ(names(env.env), c.want) << c.what;
        EXPECT_EQ(env.agent_hooks, c.agent_hooks) << c.what;
        // PATH comes last in each case, which is why back() finds it.
        EXPECT_EQ(env.env.back().second, config::enriched_path()) << c.what;
    }
    EXPECT_FALSE(fs::exists(shellint("s_12")));  // the claude-labelled zsh got no integration
}

TEST_F(SurfaceFiles, AgentHookSettings) {
    SpawnEnv env = spawn_env("s_1f", spec("claude"));
    // Stops the test before env[0] is read if the list came back short.
    ASSERT_EQ(env.env.size(), 2u);
    EXPECT_EQ(env.env[0].second, hooks(std::string("s_1f")).string());
    std::string tool = hooks::vornish_bin();
    EXPECT_EQ(fs::path(tool).filename(), "vornish");
    // The tool is expected beside the running executable, which here is the test binary itself.
    EXPECT_EQ(fs::path(tool).parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
    // The variable name stays literal in the file; it is not replaced by the id "s_1f" when the
    // settings are written.
    auto cmd = [&](const char* state) {
        return tool + " notify --surface $VORNISH_SURFACE_ID --state " + state;
    };
    // Compares the whole text, so key order and the absence of spaces count too. Stop reports
    // done, Notification reports wait and UserPromptSubmit reports work.
    EXPECT_EQ(read_file(hooks("s_1f") / "settings.json"),
              "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"" +
                  cmd("done") +
                  "\"}]}],\"Notification\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"" +
                  cmd("wait") +
                  "\"}]}],\"UserPromptSubmit\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"" +
                  cmd("work") + "\"}]}]}}");
    struct stat st {};
    ASSERT_EQ(::stat(hooks("s_1f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A path of plain characters stays bare; a space, "$", quote or backslash puts the whole path in
// single quotes. A single quote inside closes the quoting, adds \' and opens it again, so it's
// becomes it'\''s.
TEST_F(SurfaceFiles, ToolPathQuoting) {
    struct Case {
        std::string tool, command_start;
    } cases[] = {
        {"/opt/v-1.2_x/bin+@%=,:/vornish", "/opt/v-1.2_x/bin+@%=,:/vornish notify"},
        {"/opt/my tools/vornish", "'/opt/my tools/vornish' notify"},
        {"/opt/$(x)/vornish", "'/opt/$(x)/vornish' notify"},
        {"/opt/it's/vornish", "'/opt/it'\\''s/vornish' notify"},
        {"/opt/\"q\\/vornish", "'/opt/\"q\\/vornish' notify"},
    };
    for (const auto& c : cases) {
        std::string json = hooks::settings_json(c.tool);
        // The command text, as JSON escaping writes it.
        std::string escaped;
        // JSON escaping comes on top of the shell quoting, so '\'' appears in the file as '\\''.
        // Only quotes and backslashes are handled because the table holds no control characters.
        for (char ch : c.command_start) {
            if (ch == '"' || ch == '\\') escaped += '\\';
            escaped += ch;
        }
        // The key in front and the option behind pin both ends of the quoted path, so stray
        // characters around it would fail the search.
        EXPECT_NE(json.find("\"command\":\"" + escaped + " --surface $VORNISH_SURFACE_ID"),
                  std::string::npos)
            << json;
    }
}

TEST_F(SurfaceFiles, ZshIntegration) {
    SpawnEnv env = spawn_env("s_2", spec("zsh"));
    ASSERT_EQ(names(env.env), (std::vector<std::string>{"ZDOTDIR", "PATH"}));
    fs::path dir = shellint("s_2");
    EXPECT_EQ(env.env[0].second, dir.string());
    EXPECT_EQ(read_file(dir / "vornish.zsh"), hooks::kZshScript);
    // Pins the length of the script: any edit to kZshScript that changes its size needs this
    // number changed too.
    EXPECT_EQ(read_file(dir / "vornish.zsh").size(), 570u);
    std::string h = home_.string();
    // The user's own .zshrc is sourced first, and only if it exists; the integration script is
    // loaded after it.
    EXPECT_EQ(read_file(dir / ".zshrc"), "[ -f \"" + h + "/.zshrc\" ] && source \"" + h +
                                             "/.zshrc\"\nsource \"" + dir.string() +
                                             "/vornish.zsh\"\n");

    // The daemon's own ZDOTDIR names the user's zsh folder, even when empty...
    ::setenv("ZDOTDIR", "/etc/zdot", 1);
    // The same id is used again on purpose: each call has to rewrite .zshrc for the ZDOTDIR of
    // that moment.
    spawn_env("s_2", spec("/bin/zsh"));
    EXPECT_EQ(first_line(dir / ".zshrc"),
              "[ -f \"/etc/zdot/.zshrc\" ] && source \"/etc/zdot/.zshrc\"");
    ::setenv("ZDOTDIR", "", 1);
    spawn_env("s_2", spec("/bin/zsh"));
    EXPECT_EQ(first_line(dir / ".zshrc"), "[ -f \"/.zshrc\" ] && source \"/.zshrc\"");
    // ...unless it is another surface's folder.
    ::setenv("ZDOTDIR", shellint("s_9").c_str(), 1);
    // No folder was made for s_9, so it is recognised by its path alone. Taking it as the user's
    // folder would source another surface's .zshrc, so HOME is used instead.
    spawn_env("s_2", spec("/bin/zsh"));
    EXPECT_EQ(first_line(dir / ".zshrc"),
              "[ -f \"" + h + "/.zshrc\" ] && source \"" + h + "/.zshrc\"");
    // A folder name that a shell would expand is single-quoted.
    ::setenv("ZDOTDIR", "/tmp/a b$(x)'c", 1);
    spawn_env("s_2", spec("/bin/zsh"));
    EXPECT_EQ(
        read_file(dir / ".zshrc"),
        "[ -f '/tmp/a b$(x)'\\''c/.zshrc' ] && source '/tmp/a b$(x)'\\''c/.zshrc'\nsource \"" +
            dir.string() + "/vornish.zsh\"\n");
}

TEST_F(SurfaceFiles, FailuresOnlyLeaveTheVariableOut) {
    // A file where the hooks folder goes.
    fs::create_directories(home_ / ".vornish");
    // A regular file with this name makes it impossible to create hooks/s_3 below it.
    std::ofstream(home_ / ".vornish" / "hooks") << "x";
    SpawnEnv env = spawn_env("s_3", spec("claude"));
    EXPECT_EQ(names(env.env), (std::vector<std::string>{"PATH"}));
    EXPECT_FALSE(env.agent_hooks);
    // Ids the daemon does not make are never a path component.
    for (std::string bad : {"../../x", "s_", "s_1G", "w_1", "s_1/..", ""}) {
        // The list covers a climb out of the folder, no digits, a character that is not lower-case
        // hex, a wrong prefix, a trailing component and an empty id. The command is zsh, so a
        // valid id would have added ZDOTDIR.
        SpawnEnv e = spawn_env(bad, spec("zsh"));
        EXPECT_EQ(names(e.env), (std::vector<std::string>{"PATH"})) << bad;
    }
    // Not even the parent folder appears, so a bad id is turned down before anything is created.
    EXPECT_FALSE(fs::exists(home_ / ".vornish" / "shellint"));
}

TEST_F(SurfaceFiles, Cleanup) {
    // Two spawns under one id leave both a hooks folder and a shellint folder, so one cleanup has
    // to remove both. s_5 is there to show that other surfaces keep their files.
    spawn_env("s_4", spec("claude"));
    spawn_env("s_4", spec("zsh"));
    spawn_env("s_5", spec("zsh"));
    ASSERT_TRUE(fs::exists(hooks("s_4") / "settings.json"));
    cleanup_surface_files("s_4");
    EXPECT_FALSE(fs::exists(hooks("s_4")));
    EXPECT_FALSE(fs::exists(shellint("s_4")));
    EXPECT_TRUE(fs::exists(shellint("s_5") / ".zshrc"));
    cleanup_surface_files("s_4");  // nothing there: nothing happens
    // A crafted id removes nothing.
    fs::create_directories(home_ / "precious");
    // Joined unchecked to .vornish/hooks, this id would climb two levels and name exactly
    // home_/precious.
    cleanup_surface_files("../../precious");
    // Here ".." would name .vornish itself and take the files of s_5 with it, which the last check
    // would notice.
    hooks::cleanup("..");
    EXPECT_TRUE(fs::exists(home_ / "precious"));
    EXPECT_TRUE(fs::exists(shellint("s_5")));
}

// Trailing slashes and "." components are skipped, so "a/./" gives "a". A path that ends in ".."
// or has nothing left after skipping gives no name.
TEST(LastComponent, Table) {
    struct Case {
        const char* command;
        std::optional<std::string_view> want;
    } cases[] = {
        {"claude", "claude"}, {"/usr/bin/zsh", "zsh"}, {"/opt/x/", "x"},
        {"a/./", "a"},        {"", std::nullopt},      {"/", std::nullopt},
        {"..", std::nullopt}, {"a/..", std::nullopt},  {".", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(last_component(c.command), c.want) << c.command;
}

TEST(LaunchAgent, PropertyList) {
    // The path goes into XML, so "&", "<" and ">" must come out as entities: a&b/<v> becomes
    // a&amp;b/&lt;v&gt;.
    EXPECT_EQ(launchd::plist("dev.vornish.daemon", "/opt/a&b/<v>/vornishd"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "    <key>Label</key>\n"
              "    <string>dev.vornish.daemon</string>\n"
              "    <key>ProgramArguments</key>\n"
              "    <array>\n"
              "        <string>/opt/a&amp;b/&lt;v&gt;/vornishd</string>\n"
              "    </array>\n"
              "    <key>KeepAlive</key>\n"
              "    <true/>\n"
              "    <key>RunAtLoad</key>\n"
              "    <false/>\n"
              "</dict>\n"
              "</plist>\n");
}

// systemd would expand "$" and "%" in ExecStart: both are doubled.
TEST(LaunchAgent, UnitStartsThePathAsWritten) {
    // A path with a space is also put in double quotes, with inner double quotes escaped by a
    // backslash; "$" is doubled inside the quotes as well.
    struct Case {
        const char* exe;
        const char* exec_start;
    } cases[] = {
        {"/usr/bin/vornishd", "/usr/bin/vornishd"},
        {"/opt/my dir/vornishd", "\"/opt/my dir/vornishd\""},
        {"/opt/$HOME/vornishd", "/opt/$$HOME/vornishd"},
        {"/opt/${HOME}/vornishd", "/opt/$${HOME}/vornishd"},
        {"/opt/100%/vornishd", "/opt/100%%/vornishd"},
        {"/opt/a \"b\"$x/vornishd", "\"/opt/a \\\"b\\\"$$x/vornishd\""},
    };
    for (const auto& c : cases) {
        // The newline in front and the Restart line behind make this a match on the whole
        // ExecStart value, not just its beginning.
        EXPECT_NE(launchd::unit(c.exe).find(std::string("\nExecStart=") + c.exec_start +
                                            "\nRestart=always\n"),
                  std::string::npos)
            << c.exe << "\n"
            << launchd::unit(c.exe);
    }
}

TEST(LaunchAgent, NoHomeFails) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a uid without a password entry";
    // Giving up root cannot be undone in this process, so a child does it. Its exit status names
    // the step that failed: 10 for setuid, 11 for install_agent, 12 for hooks::prepare.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("HOME");
        ::setenv("PATH", "/nonexistent", 1);
        if (::setuid(54321) != 0) ::_exit(10);
        auto r = install_agent();
        if (r || r.error().message != "no home") ::_exit(11);
        // No home folder either: nothing per surface is made.
        if (!hooks::prepare("s_1", "/x/vornish").empty()) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status to read, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vornish::daemon
