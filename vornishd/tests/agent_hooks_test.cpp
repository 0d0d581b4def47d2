// The agent hooks end to end: a stand-in `claude` on PATH runs the hook
// commands from the settings file the daemon wrote, and the companion tool
// beside vornishd reports them as states and events on the socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "vornish/test/daemon_fixture.hpp"

namespace vornish::test {
namespace {

fs::path tool_binary() {
    return daemon_binary().parent_path() / "vornish";
}

// status is the exit code, 128 plus the signal number for a tool that was killed, or -1 when it
// never started.
struct ToolRun {
    int status = -1;
    std::string err;
};

// Runs the companion tool with `args` and only `env` in its environment.
ToolRun run_tool(const fs::path& scratch, std::vector<std::string> args,
                 std::vector<std::string> env) {
    std::string bin = tool_binary().string();
    std::vector<std::string> argv_text{bin};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // posix_spawn takes arrays of char* that end in a null pointer. They point into argv_text and
    // env, so neither vector may change before the spawn.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    fs::path err = scratch / "tool.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Standard error goes to a file, so the tool can't block on a full pipe while waitpid() waits.
    // O_TRUNC matters because calls with the same scratch folder reuse the file, and an old
    // message could satisfy a later check.
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ToolRun out;
    if (::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        out.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    // Read only after waitpid(), when the tool has written all it will.
    out.err = read_file(err);
    return out;
}

// The stand-in agent: it runs the three hook commands of its settings, in
// the order a session causes them, then stays until it is closed.
constexpr const char* kStubAgent = R"(#!/bin/sh
settings="$CLAUDE_CONFIG_DIR/settings.json"
run() {
  cmd=$(grep -o "\"$1\":\[{\"hooks\":\[{\"type\":\"command\",\"command\":\"[^\"]*\"" "$settings" |
        sed 's/.*"command":"//; s/"$//')
  sh -c "$cmd" || echo "hook $1 failed"
}
run UserPromptSubmit
run Notification
run Stop
echo stub-agent-finished
exec sleep 60
)";

// Puts a shell script named claude in a folder of its own and makes that folder the first on the
// daemon's PATH, so the command claude finds the script. The system folders stay behind it because
// the script needs sh, grep, sed and sleep.
class AgentHooks : public DaemonTest {
protected:
    void before_start() override {
        fs::create_directories(stub_dir());
        // The temporary stream closes at the end of this statement. The script must be complete
        // and closed before it is run, as Linux refuses to execute a file that is open for
        // writing.
        std::ofstream(stub_dir() / "claude") << kStubAgent;
        fs::permissions(stub_dir() / "claude", fs::perms::owner_all);
    }
    std::vector<std::pair<std::string, std::string>> daemon_env() override {
        return {{"PATH", stub_dir().string() + ":/usr/local/bin:/usr/bin:/bin"}};
    }
    fs::path stub_dir() const { return home_.path() / "stub-bin"; }
};

TEST_F(AgentHooks, StubAgentReportsItsStatesThroughTheTool) {
    auto c = connect();
    auto open = c->request("open", Json{{"path", new_folder().string()}});
    ASSERT_TRUE(open.ok()) << open.res.body;
    auto made = c->request("new_surface", Json{{"workspace_id", open.data()["workspace_id"]},
                                               {"command", "claude"},
                                               {"cols", 80},
                                               {"rows", 24}});
    ASSERT_TRUE(made.ok()) << made.res.body;
    std::string sid = made.data()["surface_id"];

    // The predicate below records frames as it looks at them and ends at the second event. The
    // done state must therefore come before the done event, or states would still lack it at the
    // comparison.
    std::vector<std::string> states, events;
    std::string output;
    auto last = c->wait_for(
        [&](const Frame& f) {
            const Json& d = f.json["data"];
            if (f.is_evt("output") && d["surface_id"] == sid)
                for (auto& b : d["bytes"]) output += char(b.get<int>());
            if (f.is_evt("state") && d["surface_id"] == sid) states.push_back(d["state"]);
            if (f.is_evt("event") && d["record"]["surface_id"] == sid)
                events.push_back(d["record"]["kind"]);
            return events.size() == 2;
        },
        30s);
    ASSERT_TRUE(last) << "states so far: " << Json(states).dump() << "\noutput: " << output;
    EXPECT_EQ(states, (std::vector<std::string>{"work", "wait", "done"}));
    // Three hooks give three states but only two events, since work leaves no record.
    EXPECT_EQ(events, (std::vector<std::string>{"wait", "done"}));
    EXPECT_EQ(output.find("failed"), std::string::npos) << output;

    auto status = c->request("status");
    ASSERT_TRUE(status.ok());
    // Without this flag the test would pass when no workspace lists the surface.
    bool found = false;
    for (auto& ws : status.data()["workspaces"])
        if (ws["surfaces"].contains(sid)) {
            found = true;
            EXPECT_EQ(ws["surfaces"][sid]["state"], "done");
        }
    EXPECT_TRUE(found) << status.res.body;
}

// Runs the tool once per table row and checks exit status and message: 2 for a bad command line, 1
// when the daemon can't be reached, stays silent or refuses. The bad command lines point at the
// live daemon, so a connection failure can't be mistaken for the refusal.
TEST_F(AgentHooks, ToolRefusesWrongArgumentsAndReportsAnAbsentOrSilentDaemon) {
    fs::path scratch = home_.path();
    std::string live = "VORNISH_SOCK=" + home_.sock().string();
    std::string absent = "VORNISH_SOCK=" + (scratch / "no-daemon.sock").string();

    // A socket that takes connections and never answers.
    fs::path silent_path = scratch / "silent.sock";
    // It listens but never accepts: the kernel completes the connection from the backlog, so the
    // tool gets through and then hears nothing.
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and its last byte is left alone, so the path stays terminated.
    std::strncpy(addr.sun_path, silent_path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    std::string quiet = "VORNISH_SOCK=" + silent_path.string();

    using V = std::vector<std::string>;
    struct Case {
        V args;
        std::string env;
        int status;
        std::string message;
    } cases[] = {
        {{}, live, 2, "no command given"},
        {{"status"}, live, 2, "unknown command status"},
        {{"notify", "--surface", "--state", "done"}, live, 2, "--surface needs a value"},
        {{"notify", "--surface", "s_1", "--state"}, live, 2, "--state needs a value"},
        {{"notify", "--surface", "s_1"}, live, 2, "--state is missing"},
        {{"notify", "--state", "done"}, live, 2, "--surface is missing"},
        {{"notify", "--surface", "s_1", "--state", "busy"}, live, 2, "unknown state busy"},
        {{"notify", "--surface", "s_1", "--surface", "s_2", "--state", "done"},
         live,
         2,
         "--surface given twice"},
        {{"notify", "--surface", "s_1", "--state", "done", "-v"}, live, 2, "unknown argument -v"},
        {{"notify", "--surface", "s_1", "--state", "done"},
         absent,
         1,
         "vornishd is not running at"},
        {{"notify", "--surface", "s_1", "--state", "done"}, quiet, 1, "no answer from vornishd"},
        {{"notify", "--surface", "s_ffff", "--state", "done"},
         live,
         1,
         "NOT_FOUND: surface not running"},
    };
    for (auto& c : cases) {
        ToolRun r = run_tool(scratch, c.args, {c.env, "HOME=" + scratch.string()});
        std::string what = Json(c.args).dump();
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.err;
        // Looks for the text anywhere, so a row may hold only the start of a message.
        EXPECT_NE(r.err.find("vornish: " + c.message), std::string::npos) << what << "\n" << r.err;
    }
    ::close(silent);
}

}  // namespace
}  // namespace vornish::test
