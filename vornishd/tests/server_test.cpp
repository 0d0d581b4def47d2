// The daemon's socket protocol against a real vornishd with real shells.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "vornish/test/daemon_fixture.hpp"

namespace vornish::test {
namespace {

class Server : public DaemonTest {
protected:
    // A workspace for a fresh folder, opened with a two-pane preset.
    struct Opened {
        std::string workspace_id;
        std::vector<std::string> surfaces;
    };
    Opened open_with_preset(Client& c, const std::string& preset = "2lr") {
        auto open = c.request("open", Json{{"path", new_folder().string()}});
        Opened o;
        o.workspace_id = open.data()["workspace_id"];
        auto applied = c.request("apply_preset", Json{{"workspace_id", o.workspace_id},
                                                      {"preset_id", preset},
                                                      {"slots", Json::array()}});
        EXPECT_TRUE(applied.ok()) << applied.res.body;
        for (auto& id : applied.data()["surface_ids"]) o.surfaces.push_back(id);
        return o;
    }
};

TEST_F(Server, FramesThatDoNotDecodeCloseTheConnectionWithoutReply) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"length 0", std::string(4, '\0')},
        {"malformed json", frame("{\"kind\":")},
        {"unknown command", frame(R"({"kind":"req","id":1,"cmd":{"cmd":"explode"}})")},
        {"missing argument", frame(R"({"kind":"req","id":1,"cmd":{"cmd":"open","args":{}}})")},
        {"mistyped argument",
         frame(R"({"kind":"req","id":1,"cmd":{"cmd":"open","args":{"path":5}}})")},
        {"too long", std::string("\x01\x00\x00\x01", 4)},
    };
    for (const auto& c : cases) {
        Client client(home_.sock());
        ASSERT_TRUE(client.connected()) << c.name;
        client.send_raw(c.bytes);
        EXPECT_TRUE(client.closed_without_reply()) << c.name;
    }
    // The daemon itself is unharmed.
    EXPECT_TRUE(connect()->request("health").ok());
}

TEST_F(Server, FrameOfTheLargestLengthIsRead) {
    auto c = connect();
    std::string body = R"({"kind":"req","id":9,"cmd":{"cmd":"health"}})";
    body.resize(16 * 1024 * 1024, ' ');  // white space may follow the value
    c->send_frame(body);
    auto f = c->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->json["id"], 9);
    EXPECT_TRUE(f->json["ok"].get<bool>());
}

TEST_F(Server, SplitBeyondTheDepthLimitStillMakesTheSurface) {
    auto c = connect();
    auto ws = open_with_preset(*c, "1");
    std::string target = ws.surfaces[0];
    Json last_layout;
    // Alternating directions nest one split deeper each time.
    for (int depth = 1; depth <= 41; ++depth) {
        auto split = c->request(
            "split_surface", Json{{"surface_id", target}, {"dir", depth % 2 ? "right" : "down"}});
        ASSERT_TRUE(split.ok()) << depth;
        ASSERT_EQ(split.event_names(),
                  (std::vector<std::string>{"surface_created", "layout_changed"}))
            << depth;
        Json layout = split.before[1].json["data"]["layout"];
        if (depth == 41) {
            EXPECT_EQ(layout, last_layout);  // no pane for the 41st
        } else {
            EXPECT_NE(layout, last_layout) << depth;
        }
        last_layout = layout;
        target = split.data()["surface_id"];
    }
    auto status = c->request("status");
    EXPECT_EQ(status.data()["workspaces"][0]["surfaces"].size(), 42u);
}

TEST_F(Server, ResponsesAndEventsFromAClientAreIgnored) {
    auto c = connect();
    c->send_frame(R"({"kind":"res","id":4,"ok":true})");
    c->send_frame(R"({"kind":"evt","evt":"events_cleared"})");
    auto health = c->request("health");
    EXPECT_TRUE(health.ok());
    EXPECT_TRUE(health.before.empty());
}

TEST_F(Server, RepliesCarryTheirIdAndOnlyTheKeysTheyNeed) {
    auto c = connect();
    std::uint64_t id = c->send("detach", Json{{"surface_id", "s_99"}});
    auto f = c->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body, R"({"kind":"res","id":)" + std::to_string(id) + R"(,"ok":true})");

    id = c->send("set_group", Json{{"group_id", "g_99"}});
    f = c->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body, R"({"kind":"res","id":)" + std::to_string(id) +
                           R"(,"ok":false,"error":{"code":"NOT_FOUND","msg":"group"}})");
}

TEST_F(Server, RefusedRequestsNameTheirReason) {
    auto c = connect();
    auto ws = open_with_preset(*c, "1");
    struct Case {
        std::string cmd;
        Json args;
        std::string code, msg;
    };
    std::vector<Case> cases = {
        {"input", {{"surface_id", "s_77"}, {"bytes", base64("x")}}, "NOT_FOUND", "surface"},
        {"input", {{"surface_id", "s_77"}, {"bytes", "eA"}}, "BAD_REQUEST", "invalid base64"},
        {"input",
         {{"surface_id", ws.surfaces[0]}, {"bytes", "eB=="}},
         "BAD_REQUEST",
         "invalid base64"},
        {"input",
         {{"surface_id", ws.surfaces[0]}, {"bytes", "eA=\n="}},
         "BAD_REQUEST",
         "invalid base64"},
        {"resize", {{"surface_id", "s_77"}, {"cols", 10}, {"rows", 5}}, "NOT_FOUND", "surface"},
        {"close", {{"surface_id", "s_77"}}, "NOT_FOUND", "surface"},
        {"split_surface", {{"surface_id", "s_77"}, {"dir", "right"}}, "NOT_FOUND", "surface"},
        {"move_surface",
         {{"surface_id", "s_77"}, {"target_surface_id", ws.surfaces[0]}, {"edge", "left"}},
         "NOT_FOUND",
         "surface"},
        {"restart_surface", {{"surface_id", "s_77"}}, "NOT_FOUND", "surface"},
        {"new_surface",
         {{"workspace_id", "w_77"}, {"cols", 80}, {"rows", 24}},
         "NOT_FOUND",
         "workspace"},
        {"apply_preset",
         {{"workspace_id", "w_77"}, {"preset_id", "2lr"}, {"slots", Json::array()}},
         "NOT_FOUND",
         "workspace"},
        {"apply_preset",
         {{"workspace_id", "w_77"}, {"preset_id", "2"}, {"slots", Json::array()}},
         "BAD_REQUEST",
         "unknown preset"},
        {"set_workspace_meta", {{"workspace_id", "w_77"}}, "NOT_FOUND", "workspace"},
        {"set_zoom", {{"workspace_id", "w_77"}}, "NOT_FOUND", "workspace"},
        {"set_zoom",
         {{"workspace_id", ws.workspace_id}, {"surface_id", "s_77"}},
         "NOT_FOUND",
         "surface"},
        {"set_group", {{"group_id", "g_77"}}, "NOT_FOUND", "group"},
        {"set_state",
         {{"surface_id", "s_77"}, {"state", "done"}},
         "NOT_FOUND",
         "surface not running"},
        {"set_ratios",
         {{"workspace_id", "w_77"}, {"node_path", Json::array()}, {"ratios", {1}}},
         "BAD_REQUEST",
         "invalid node_path or ratios"},
        {"set_ratios",
         {{"workspace_id", ws.workspace_id}, {"node_path", Json::array()}, {"ratios", {1}}},
         "BAD_REQUEST",
         "invalid node_path or ratios"},
        {"set_config", {{"theme", "blue"}, {"accent", "red"}}, "BAD_CONFIG", "theme"},
        {"set_config", {{"accent", "red"}}, "BAD_CONFIG", "accent"},
    };
    for (const auto& k : cases) {
        auto ex = c->request(k.cmd, k.args);
        EXPECT_FALSE(ex.ok()) << k.cmd << " " << k.args.dump();
        EXPECT_EQ(ex.res.json["error"], (Json{{"code", k.code}, {"msg", k.msg}}))
            << k.cmd << " " << k.args.dump();
        EXPECT_FALSE(ex.res.json.contains("data")) << k.cmd;
        EXPECT_TRUE(ex.event_names().empty()) << k.cmd << " changed something";
    }
}

// Every text a request stores has a bound; one beyond it is refused and
// changes nothing, one at it is kept.
TEST_F(Server, TextsBeyondTheirBoundsAreRefused) {
    auto c = connect();
    auto ws = open_with_preset(*c, "1");
    const std::string group =
        c->request("create_group", Json{{"name", "g"}, {"color", "red"}}).data()["group_id"];
    auto text = [](std::size_t n) { return std::string(n, 'x'); };
    const Json many_args = Json(std::vector<std::string>(1025, "a"));
    const Json long_args = Json{text(64 * 1024), "b"};
    struct Case {
        std::string cmd;
        Json args;
        std::string msg;  // empty: accepted
    };
    std::vector<Case> cases = {
        {"open", {{"path", "/" + text(4095)}}, ""},
        {"open", {{"path", "/" + text(4096)}}, "path too long"},
        {"set_workspace_meta", {{"workspace_id", ws.workspace_id}, {"name", text(256)}}, ""},
        {"set_workspace_meta",
         {{"workspace_id", ws.workspace_id}, {"name", text(257)}},
         "name too long"},
        {"set_workspace_meta",
         {{"workspace_id", ws.workspace_id}, {"group_id", text(257)}},
         "group_id too long"},
        {"create_group", {{"name", text(257)}, {"color", "red"}}, "name too long"},
        {"create_group", {{"name", "g"}, {"color", text(65)}}, "color too long"},
        {"set_group", {{"group_id", group}, {"name", text(257)}}, "name too long"},
        {"set_group", {{"group_id", group}, {"color", text(64)}}, ""},
        {"new_surface",
         {{"workspace_id", ws.workspace_id},
          {"command", "/" + text(1024)},
          {"cols", 80},
          {"rows", 24}},
         "command too long"},
        {"new_surface",
         {{"workspace_id", ws.workspace_id},
          {"command", "true"},
          {"args", many_args},
          {"cols", 80},
          {"rows", 24}},
         "too many args"},
        {"split_surface",
         {{"surface_id", ws.surfaces[0]},
          {"dir", "right"},
          {"command", "true"},
          {"args", long_args}},
         "args too long"},
        {"apply_preset",
         {{"workspace_id", ws.workspace_id},
          {"preset_id", "2lr"},
          {"slots", {{{"command", "true"}}, {{"command", "/" + text(1024)}}}}},
         "command too long"},
    };
    for (const auto& k : cases) {
        auto ex = c->request(k.cmd, k.args);
        const std::string what = k.cmd + " " + k.args.dump().substr(0, 120);
        if (k.msg.empty()) {
            EXPECT_TRUE(ex.ok()) << what << ": " << ex.res.body.substr(0, 200);
            continue;
        }
        EXPECT_EQ(ex.res.json["error"], (Json{{"code", "BAD_REQUEST"}, {"msg", k.msg}})) << what;
        EXPECT_TRUE(ex.event_names().empty()) << what << " changed something";
    }
}

// Surfaces whose arguments are written six bytes per byte fill the state
// quickly: once it would come near a frame, more is refused, and status goes
// on answering, also after a restart.
TEST_F(Server, StateThatWouldOutgrowAFrameIsRefused) {
    auto c = connect();
    auto ws = open_with_preset(*c, "1");
    const Json args = Json{std::string(60 * 1024, '\x01')};
    std::string refusal;
    for (int i = 0; i < 100 && refusal.empty(); ++i) {
        auto ex = c->request("new_surface", Json{{"workspace_id", ws.workspace_id},
                                                 {"command", "true"},
                                                 {"args", args},
                                                 {"cols", 80},
                                                 {"rows", 24}});
        if (!ex.ok()) refusal = ex.res.json["error"].dump();
    }
    EXPECT_EQ(refusal, R"({"code":"BAD_REQUEST","msg":"state too large"})");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto status = c->request("status");
        ASSERT_TRUE(status.ok()) << status.res.body.substr(0, 200);
        EXPECT_GT(status.data()["workspaces"][0]["surfaces"].size(), 10u);
        if (round == 0) {
            ASSERT_TRUE(c->request("shutdown").ok());
            ASSERT_EQ(daemon_->wait_exit(), 0);
            start_daemon();
            c = connect();
        }
    }
}

// A state file kept before the bounds, with texts beyond them: it loads with
// the texts cut to their bounds, and status lists it.
class OversizedStateFile : public DaemonTest {
protected:
    void before_start() override {
        Json workspaces = Json::array();
        for (int i = 1; i <= 2; ++i)
            workspaces.push_back({{"id", "w_" + std::to_string(i)},
                                  {"path", "/p" + std::to_string(i) + std::string(9 << 20, 'p')},
                                  {"name", std::string(9 << 20, 'n')},
                                  {"order", i},
                                  {"surfaces", Json::object()}});
        fs::create_directories(data());
        std::ofstream(data() / "state.json")
            << Json{{"version", 1}, {"groups", Json::array()}, {"workspaces", workspaces}}.dump();
    }
};

TEST_F(OversizedStateFile, LoadsCutToTheBoundsAndLists) {
    auto c = connect();
    auto status = c->request("status");
    ASSERT_TRUE(status.ok()) << status.res.body.substr(0, 200);
    const Json& list = status.data()["workspaces"];
    ASSERT_EQ(list.size(), 2u);
    for (const auto& w : list) {
        EXPECT_EQ(w["name"].get<std::string>(), std::string(256, 'n'));
        EXPECT_EQ(w["path"].get<std::string>().size(), 4096u);
    }
}

TEST_F(Server, OpenAnnouncesANewWorkspaceOnlyOnce) {
    auto c = connect();
    fs::create_directories(home_.path() / "proj");
    auto first = c->request("open", Json{{"path", (home_.path() / "proj").string()}});
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(first.event_names(), std::vector<std::string>{"workspace_changed"});
    std::string id = first.data()["workspace_id"];
    EXPECT_EQ(first.before[0].json["data"]["workspace"]["id"], id);
    EXPECT_EQ(first.before[0].json["data"]["workspace"]["name"], "proj");

    auto again = c->request("open", Json{{"path", (home_.path() / "proj/").string()}});
    EXPECT_EQ(again.data(), (Json{{"workspace_id", id}}));
    EXPECT_TRUE(again.before.empty());
}

TEST_F(Server, ApplyPresetAnnouncesSurfacesThenLayoutThenReplies) {
    auto c = connect();
    auto other = connect();
    ASSERT_TRUE(other->request("health").ok());  // known to the router before c acts
    fs::create_directories(home_.path() / "p");
    std::string ws =
        c->request("open", Json{{"path", (home_.path() / "p").string()}}).data()["workspace_id"];
    auto ex = c->request(
        "apply_preset", Json{{"workspace_id", ws}, {"preset_id", "2lr"}, {"slots", Json::array()}});
    ASSERT_TRUE(ex.ok()) << ex.res.body;
    EXPECT_EQ(ex.event_names(),
              (std::vector<std::string>{"surface_created", "surface_created", "layout_changed"}));
    auto ids = ex.data()["surface_ids"];
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ex.before[0].json["data"]["surface_id"], ids[0]);
    EXPECT_EQ(ex.before[1].json["data"]["surface_id"], ids[1]);
    Json layout = ex.before[2].json["data"]["layout"];
    EXPECT_EQ(layout, Json::parse(R"({"split":{"orient":"h","ratios":[0.5,0.5],"children":[)"
                                  R"({"leaf":{"surface_id":")" +
                                  ids[0].get<std::string>() + R"("}},{"leaf":{"surface_id":")" +
                                  ids[1].get<std::string>() + R"("}}]}})"));

    // Another client hears the same events.
    std::vector<Frame> seen;
    ASSERT_TRUE(
        other->wait_for([](const Frame& f) { return f.is_evt("layout_changed"); }, 15s, &seen));
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const Frame& f) { return f.is_evt("surface_created"); }),
              2);

    // Applying again replaces the surfaces: the old ones are gone and end.
    auto again = c->request(
        "apply_preset", Json{{"workspace_id", ws}, {"preset_id", "1"}, {"slots", Json::array()}});
    ASSERT_TRUE(again.ok());
    auto status = c->request("status");
    ASSERT_TRUE(status.ok());
    auto surfaces = status.data()["workspaces"][0]["surfaces"];
    EXPECT_EQ(surfaces.size(), 1u);
    EXPECT_TRUE(surfaces.contains(again.data()["surface_ids"][0].get<std::string>()));
    std::set<std::string> exited;
    auto note = [&](const Frame& f) {
        if (f.is_evt("exit")) exited.insert(f.json["data"]["surface_id"]);
        return exited.size() == 2;
    };
    for (const auto& f : again.before) note(f);
    for (const auto& f : status.before) note(f);
    if (exited.size() < 2) {
        EXPECT_TRUE(c->wait_for(note));
    }
    EXPECT_TRUE(exited.contains(ids[0]) && exited.contains(ids[1]));
}

TEST_F(Server, AttachedClientGetsSnapshotAndOutputOthersDoNot) {
    auto a = connect();
    auto b = connect();
    auto ws = open_with_preset(*a, "1");
    const std::string sid = ws.surfaces[0];

    auto attach = a->request("attach", Json{{"surface_id", sid}});
    ASSERT_TRUE(attach.ok()) << attach.res.body;
    const Json& snap = attach.data();
    EXPECT_TRUE(snap["snapshot"].is_string());
    EXPECT_EQ(snap["cols"], 80);
    EXPECT_EQ(snap["rows"], 24);
    EXPECT_TRUE(snap.contains("cursor_row") && snap.contains("cursor_col"));
    EXPECT_FALSE(snap.contains("stopped"));

    // The typed line reaches the shell, and what the shell prints comes back.
    auto input =
        a->request("input", Json{{"surface_id", sid}, {"bytes", base64("echo hi-$((6*7))\n")}});
    ASSERT_TRUE(input.ok());
    EXPECT_TRUE(output_contains(*a, input, sid, "hi-42"));

    // Everything queued for b before its reply holds no output.
    auto health = b->request("health");
    for (const auto& f : health.before) EXPECT_FALSE(f.is_evt("output")) << f.body;

    // After detach, a hears nothing more of the surface.
    ASSERT_TRUE(a->request("detach", Json{{"surface_id", sid}}).ok());
    ASSERT_TRUE(b->request("input", Json{{"surface_id", sid}, {"bytes", base64("echo x\n")}}).ok());
    auto after = a->request("health");
    EXPECT_TRUE(after.ok());
}

// The text of the output events of `surface` among `frames`, without the
// carriage returns the terminal adds.
std::string output_text(const std::vector<Frame>& frames, const std::string& surface) {
    std::string text;
    for (const auto& f : frames) {
        if (!f.is_evt("output") || f.json["data"]["surface_id"] != surface) continue;
        for (auto& b : f.json["data"]["bytes"])
            if (b.get<int>() != '\r') text += char(b.get<int>());
    }
    return text;
}

// Reads frames until the output of `surface`, after the text already `seen`,
// holds `needle`; all of them (none when `seen` holds it).
std::vector<Frame> frames_until(Client& c, const std::string& surface, const std::string& needle,
                                const std::string& seen = {}) {
    std::vector<Frame> frames;
    while ((seen + output_text(frames, surface)).find(needle) == std::string::npos) {
        auto f = c.next(15s);
        if (!f) {
            ADD_FAILURE() << "no \"" << needle << "\" in " << output_text(frames, surface);
            return frames;
        }
        frames.push_back(std::move(*f));
    }
    return frames;
}

// Small batches are written to the clients from the surface's own thread,
// larger ones go through the router; a client attached later and one that
// detaches see each way keep the order of the other.
TEST_F(Server, OutputKeepsItsOrderWhicheverWayItTakes) {
    auto a = connect();
    auto b = connect();
    const std::string ws = open_folder(*a);
    // Lone lines between bursts of about 10 KB, and a steady trickle at the end.
    const std::string script =
        "read x; r=1; while [ $r -le 12 ]; do echo lone-$r; seq -f big-$r-%g 1 800; "
        "sleep 0.02; r=$((r+1)); done; i=1; while [ $i -le 300 ]; do echo line-$i; "
        "i=$((i+1)); sleep 0.002; done; read z; echo end; read y";
    auto made = a->request("new_surface", Json{{"workspace_id", ws},
                                               {"command", "sh"},
                                               {"args", {"-c", script}},
                                               {"cols", 80},
                                               {"rows", 500}});
    ASSERT_TRUE(made.ok()) << made.res.body;
    const std::string sid = made.data()["surface_id"];
    ASSERT_TRUE(a->request("resize", Json{{"surface_id", sid}, {"cols", 80}, {"rows", 500}}).ok());
    ASSERT_TRUE(a->request("attach", Json{{"surface_id", sid}}).ok());
    ASSERT_TRUE(b->request("attach", Json{{"surface_id", sid}}).ok());
    auto input = a->request("input", Json{{"surface_id", sid}, {"bytes", base64("go\n")}});
    ASSERT_TRUE(input.ok());

    std::string bursts;
    for (int r = 1; r <= 12; ++r) {
        bursts += "lone-" + std::to_string(r) + "\n";
        for (int i = 1; i <= 800; ++i)
            bursts += "big-" + std::to_string(r) + "-" + std::to_string(i) + "\n";
    }
    // a sees everything in order, its input's echo first.
    auto seen_a = frames_until(*a, sid, "line-100\n");
    std::string text_a = output_text(input.before, sid) + output_text(seen_a, sid);
    ASSERT_EQ(text_a.substr(0, 3 + bursts.size()), "go\n" + bursts);

    // c attaches while the trickle flows: its screen and its output after
    // the answer hold every line once.
    auto c = connect();
    auto attached = c->request("attach", Json{{"surface_id", sid}});
    ASSERT_TRUE(attached.ok()) << attached.res.body;
    EXPECT_EQ(output_text(attached.before, sid), "") << "output before the screen";
    // b leaves; after its answer it gets nothing more of the surface.
    auto left = b->request("detach", Json{{"surface_id", sid}});
    ASSERT_TRUE(left.ok());

    // The end waits for a line typed after the trickle, so that c, however
    // late it attached, has output still to come.
    text_a += output_text(frames_until(*a, sid, "line-300\n", text_a), sid);
    auto last = a->request("input", Json{{"surface_id", sid}, {"bytes", base64("z\n")}});
    ASSERT_TRUE(last.ok());
    text_a += output_text(last.before, sid);
    text_a += output_text(frames_until(*a, sid, "end\n", text_a), sid);
    auto seen_c = frames_until(*c, sid, "end\n");
    std::string lines;
    for (int i = 1; i <= 300; ++i) lines += "line-" + std::to_string(i) + "\n";
    EXPECT_EQ(text_a, "go\n" + bursts + lines + "z\nend\n");

    std::string screen = attached.data()["snapshot"];
    screen = std::regex_replace(screen, std::regex("\x1b\\[[0-9;?]*[A-Za-z]"), "");
    screen = std::regex_replace(screen, std::regex(" *\r\n"), "\n");
    const std::string later = output_text(seen_c, sid);
    const std::size_t from = screen.rfind("line-");
    ASSERT_NE(from, std::string::npos) << "attached after the trickle began";
    const std::string all = screen.substr(screen.find("line-1\n"));
    EXPECT_EQ(all.substr(0, all.rfind('\n') + 1) + later, lines + "z\nend\n");

    auto quiet = b->request("health");
    EXPECT_EQ(output_text(quiet.before, sid), "") << "output after the detach answer";
}

// The thread of `pid` named `name`; -1 when there is none.
pid_t thread_named(pid_t pid, const std::string& name) {
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return std::stoi(t.path().filename());
    }
    return -1;
}

// Holds one thread of another process stopped while it lives; nothing when
// this process may not trace it.
class HeldThread {
public:
    explicit HeldThread(pid_t tid) : tid_(tid) {
        int status = 0;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 ||
            ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 ||
            ::waitpid(tid, &status, __WALL) != tid)
            tid_ = -1;
    }
    ~HeldThread() {
        if (tid_ > 0) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
    }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;
    bool held() const { return tid_ > 0; }

private:
    pid_t tid_;
};

// A client that reads all it is sent loses nothing after the router was
// held up: the batches that waited meanwhile, more than its queue holds,
// reach it as fast as it reads them, not its queue all at once.
TEST_F(Server, AClientThatKeepsUpLosesNothingAfterTheRouterWasHeldUp) {
    auto a = connect();
    const std::string ws = open_folder(*a);
    // About 600 batches while the router is held: more than a client's
    // queue holds, fewer than the surface keeps for the router.
    const std::string sid =
        start(*a, ws, "sh", {"-c", "read go; sleep 0.3; head -c 9600000 /dev/zero | tr '\\0' x"});
    ASSERT_TRUE(a->request("resize", Json{{"surface_id", sid}, {"cols", 80}, {"rows", 24}}).ok());
    ASSERT_TRUE(a->request("attach", Json{{"surface_id", sid}}).ok());
    ASSERT_TRUE(a->request("input", Json{{"surface_id", sid}, {"bytes", base64("go\n")}}).ok());
    const pid_t router = thread_named(daemon_->pid(), "router");
    ASSERT_GT(router, 0);
    {
        HeldThread held(router);
        if (!held.held()) GTEST_SKIP() << "this process may not trace the daemon";
        std::this_thread::sleep_for(2s);
    }
    // Read as it comes, with no decoding to fall behind by; the stream is
    // searched for a notice of lost output and for the surface's end.
    std::string seen;
    bool lost = false;
    bool ended = false;
    std::vector<char> buf(1 << 16);
    const auto until = std::chrono::steady_clock::now() + 60s;
    // A notice of lost output may come after the end: reading goes on
    // until the stream has been quiet for a while.
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{a->descriptor(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) {
            if (ended) break;
            continue;
        }
        const ssize_t n = ::read(a->descriptor(), buf.data(), buf.size());
        if (n <= 0) break;
        seen.append(buf.data(), static_cast<std::size_t>(n));
        lost = lost || seen.find(R"("lost":true)") != std::string::npos;
        ended = ended || seen.find(R"("evt":"exit")") != std::string::npos;
        seen.erase(0, seen.size() - std::min<std::size_t>(seen.size(), 16));
    }
    EXPECT_TRUE(ended) << "the surface's end never came";
    EXPECT_FALSE(lost) << "output was dropped for a client that kept up";
}

// A program that prints a burst and ends: the last small batch is flushed
// at once, right behind the larger ones the router still carries.
// (Its exit event may come before that batch: it travels apart.)
TEST_F(Server, TheLastOutputOfAProgramComesAfterAllTheRest) {
    auto a = connect();
    const std::string ws = open_folder(*a);
    std::string expect = "go\n";
    for (int i = 1; i <= 6000; ++i) expect += std::to_string(i) + "\n";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string sid = start(*a, ws, "sh", {"-c", "read x; seq 1 6000"});
        ASSERT_TRUE(
            a->request("resize", Json{{"surface_id", sid}, {"cols", 80}, {"rows", 24}}).ok());
        ASSERT_TRUE(a->request("attach", Json{{"surface_id", sid}}).ok());
        // The echo may come before the input's answer.
        auto input = a->request("input", Json{{"surface_id", sid}, {"bytes", base64("go\n")}});
        ASSERT_TRUE(input.ok());
        // Up to the last line: none may have passed another.
        std::vector<Frame> frames = input.before;
        for (auto more = frames_until(*a, sid, "\n6000\n"); auto& f : more)
            frames.push_back(std::move(f));
        EXPECT_EQ(output_text(frames, sid), expect);
    }
}

TEST_F(Server, AttachToAStoppedSurfaceSaysSo) {
    auto c = connect();
    auto ex = c->request("attach", Json{{"surface_id", "s_404"}});
    ASSERT_TRUE(ex.ok());
    EXPECT_EQ(ex.data(), Json::parse(R"({"cols":0,"rows":0,"snapshot":"","stopped":true})"));
}

TEST_F(Server, SetRatiosAndMoveChangeTheLayout) {
    auto c = connect();
    auto ws = open_with_preset(*c, "2lr");
    auto set = c->request("set_ratios", Json{{"workspace_id", ws.workspace_id},
                                             {"node_path", Json::array()},
                                             {"ratios", {0.01, 0.99}}});
    ASSERT_TRUE(set.ok()) << set.res.body;
    ASSERT_EQ(set.event_names(), std::vector<std::string>{"layout_changed"});
    // Events keep the shortest float form.
    EXPECT_NE(set.before[0].body.find(R"("ratios":[0.05,0.95])"), std::string::npos)
        << set.before[0].body;

    auto bad = c->request(
        "set_ratios",
        Json{{"workspace_id", ws.workspace_id}, {"node_path", {3}}, {"ratios", {0.5, 0.5}}});
    EXPECT_EQ(bad.res.json["error"]["msg"], "invalid node_path or ratios");

    auto move = c->request("move_surface", Json{{"surface_id", ws.surfaces[0]},
                                                {"target_surface_id", ws.surfaces[1]},
                                                {"edge", "bottom"}});
    ASSERT_TRUE(move.ok());
    ASSERT_EQ(move.event_names(), std::vector<std::string>{"layout_changed"});
    Json layout = move.before[0].json["data"]["layout"];
    EXPECT_EQ(layout["split"]["orient"], "v");
    EXPECT_EQ(layout["split"]["children"][0]["leaf"]["surface_id"], ws.surfaces[1]);

    // A move onto a surface elsewhere changes nothing but still announces the layout.
    auto nowhere = c->request(
        "move_surface",
        Json{{"surface_id", ws.surfaces[0]}, {"target_surface_id", "s_999"}, {"edge", "left"}});
    EXPECT_TRUE(nowhere.ok());
    ASSERT_EQ(nowhere.event_names(), std::vector<std::string>{"layout_changed"});
    EXPECT_EQ(nowhere.before[0].json["data"]["layout"], layout);
}

// A share beyond the float range arrives as infinity and is floored like any
// other share that is not finite; the connection goes on.
TEST_F(Server, SharesBeyondTheFloatRangeAreFlooredNotFatal) {
    auto c = connect();
    auto ws = open_with_preset(*c, "2lr");
    for (const char* share : {"1e39", "-1e39"}) {
        SCOPED_TRACE(share);
        const std::string args = R"({"workspace_id":")" + ws.workspace_id +
                                 R"(","node_path":[],"ratios":[)" + share + R"(,1]})";
        const std::uint64_t id = 900;
        c->send_frame(R"({"kind":"req","id":900,"cmd":{"cmd":"set_ratios","args":)" + args + "}}");
        std::vector<Frame> before;
        auto res = c->wait_for([&](const Frame& f) { return f.is_res() && f.json["id"] == id; },
                               15s, &before);
        ASSERT_TRUE(res) << "no answer: the connection was dropped";
        EXPECT_TRUE(res->json["ok"].get<bool>()) << res->body;
        ASSERT_EQ(before.size(), 1u);
        const Json ratios = before[0].json["data"]["layout"]["split"]["ratios"];
        ASSERT_EQ(ratios.size(), 2u) << before[0].body;
        EXPECT_TRUE(ratios[0].is_number() && ratios[1].is_number()) << ratios.dump();
        EXPECT_LT(ratios[0].get<double>(), ratios[1].get<double>()) << ratios.dump();
    }
    EXPECT_TRUE(c->request("health").ok());
}

TEST_F(Server, SplitAndCloseKeepLayoutAndWorkspaceInStep) {
    auto c = connect();
    auto ws = open_with_preset(*c, "1");
    auto split = c->request("split_surface", Json{{"surface_id", ws.surfaces[0]}, {"dir", "down"}});
    ASSERT_TRUE(split.ok());
    std::string added = split.data()["surface_id"];
    EXPECT_EQ(split.event_names(), (std::vector<std::string>{"surface_created", "layout_changed"}));
    EXPECT_EQ(split.before[1].json["data"]["layout"]["split"]["orient"], "v");

    auto close = c->request("close", Json{{"surface_id", added}});
    ASSERT_TRUE(close.ok());
    EXPECT_EQ(close.event_names(),
              (std::vector<std::string>{"surface_closed", "layout_changed", "workspace_changed"}));
    EXPECT_EQ(close.before[1].json["data"]["layout"],
              (Json{{"leaf", {{"surface_id", ws.surfaces[0]}}}}));
    // Its process ends, and no event record is made for a closed surface.
    EXPECT_TRUE(c->wait_for(
        [&](const Frame& f) { return f.is_evt("exit") && f.json["data"]["surface_id"] == added; }));
    EXPECT_EQ(c->request("event_log", Json::object()).data()["events"].size(), 0u);

    auto gone = c->request("close_workspace", Json{{"workspace_id", ws.workspace_id}});
    EXPECT_EQ(gone.event_names(), std::vector<std::string>{"workspace_closed"});
    EXPECT_TRUE(c->request("status").data()["workspaces"].empty());
    auto unknown = c->request("close_workspace", Json{{"workspace_id", "w_404"}});
    EXPECT_TRUE(unknown.ok());
    // The closed workspace's shell may announce its exit in between.
    auto announced = std::find_if(unknown.before.begin(), unknown.before.end(),
                                  [](const Frame& f) { return f.is_evt("workspace_closed"); });
    ASSERT_NE(announced, unknown.before.end());
    EXPECT_EQ(announced->json["data"]["workspace_id"], "w_404");
}

TEST_F(Server, SetStateRecordsAgentEvents) {
    auto c = connect();
    auto ws = open_with_preset(*c, "1");
    const std::string sid = ws.surfaces[0];

    auto work = c->request("set_state", Json{{"surface_id", sid}, {"state", "work"}});
    ASSERT_TRUE(work.ok());
    EXPECT_EQ(work.event_names(), std::vector<std::string>{"state"});

    auto done = c->request("set_state", Json{{"surface_id", sid}, {"state", "done"}});
    ASSERT_TRUE(done.ok());
    ASSERT_EQ(done.event_names(), (std::vector<std::string>{"state", "event"}));
    EXPECT_EQ(done.before[0].json["data"], (Json{{"surface_id", sid}, {"state", "done"}}));
    const Json& rec = done.before[1].json["data"]["record"];
    EXPECT_EQ(rec["surface_id"], sid);
    EXPECT_EQ(rec["workspace_id"], ws.workspace_id);
    EXPECT_EQ(rec["kind"], "done");
    EXPECT_EQ(rec["read"], false);
    EXPECT_FALSE(rec.contains("agent_label"));  // the preset started the plain shell

    auto log = c->request("event_log", Json::object());
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log.data()["unread"], 1);
    ASSERT_EQ(log.data()["events"].size(), 1u);
    EXPECT_EQ(log.data()["events"][0]["id"], rec["id"]);

    auto focus = c->request("focus", Json{{"surface_id", sid}});
    ASSERT_EQ(focus.event_names(), std::vector<std::string>{"events_read"});
    EXPECT_EQ(focus.before[0].json["data"]["ids"], (Json{rec["id"]}));
    EXPECT_TRUE(c->request("focus", Json{{"surface_id", sid}}).before.empty());
    EXPECT_EQ(c->request("event_log", Json::object()).data()["unread"], 0);

    auto cleared = c->request("clear_events");
    EXPECT_EQ(cleared.event_names(), std::vector<std::string>{"events_cleared"});
    EXPECT_NE(cleared.before[0].body.find(R"("evt":"events_cleared")"), std::string::npos);
    auto next = c->request("set_state", Json{{"surface_id", sid}, {"state", "wait"}});
    EXPECT_EQ(next.before.at(1).json["data"]["record"]["id"], rec["id"].get<int>() + 1);
}

TEST_F(Server, GroupsAndWorkspaceMeta) {
    auto c = connect();
    auto ws = open_with_preset(*c, "1");
    auto created = c->request("create_group", Json{{"name", "work"}, {"color", "blue"}});
    ASSERT_TRUE(created.ok());
    std::string gid = created.data()["group_id"];
    EXPECT_EQ(created.event_names(), std::vector<std::string>{"groups_changed"});

    auto meta = c->request("set_workspace_meta", Json{{"workspace_id", ws.workspace_id},
                                                      {"group_id", gid},
                                                      {"name", "renamed"},
                                                      {"pinned", true}});
    ASSERT_EQ(meta.event_names(), std::vector<std::string>{"workspace_changed"});
    const Json& view = meta.before[0].json["data"]["workspace"];
    EXPECT_EQ(view["group_id"], gid);
    EXPECT_EQ(view["name"], "renamed");
    EXPECT_EQ(view["pinned"], true);

    // Without "group_id" the group stays; null takes the workspace out of it.
    auto keep = c->request("set_workspace_meta", Json{{"workspace_id", ws.workspace_id}});
    EXPECT_EQ(keep.before.at(0).json["data"]["workspace"]["group_id"], gid);
    auto leave = c->request("set_workspace_meta",
                            Json{{"workspace_id", ws.workspace_id}, {"group_id", nullptr}});
    EXPECT_TRUE(leave.before.at(0).json["data"]["workspace"]["group_id"].is_null());

    auto del = c->request("delete_group", Json{{"group_id", "g_404"}});
    EXPECT_TRUE(del.ok());
    EXPECT_EQ(del.event_names(), std::vector<std::string>{"groups_changed"});

    auto zoom = c->request("set_zoom",
                           Json{{"workspace_id", ws.workspace_id}, {"surface_id", ws.surfaces[0]}});
    EXPECT_EQ(zoom.before.at(0).json["data"]["workspace"]["zoomed"], ws.surfaces[0]);

    // Reply data has its keys sorted, nested records included.
    auto status = c->request("status");
    ASSERT_TRUE(status.ok());
    EXPECT_NE(status.res.body.find(R"({"color":"blue","id":")" + gid), std::string::npos)
        << status.res.body;
}

TEST_F(Server, HealthConfigAndAgents) {
    auto c = connect();
    auto health = c->request("health");
    ASSERT_TRUE(health.ok());
    EXPECT_NE(health.res.body.find(R"("data":{"build":)"), std::string::npos) << health.res.body;
    EXPECT_EQ(health.data()["version"], "0.1.3");
    EXPECT_EQ(health.data()["pid"], daemon_->pid());
    EXPECT_GT(health.data()["started_at_ms"].get<std::uint64_t>(), 1'600'000'000'000u);
    std::vector<std::string> keys;
    for (auto& [k, v] : health.data().items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"build", "pid", "started_at_ms", "version"}));

    auto config = c->request("get_config");
    ASSERT_TRUE(config.ok());
    for (const char* k : {"accent", "default_shell", "font_family", "font_size", "theme"})
        EXPECT_TRUE(config.data().contains(k)) << k;

    auto set = c->request("set_config", Json{{"font_size", 32}, {"theme", "light"}});
    ASSERT_TRUE(set.ok()) << set.res.body;
    ASSERT_EQ(set.event_names(), std::vector<std::string>{"config_changed"});
    EXPECT_EQ(set.before[0].json["data"]["config"]["font_size"], 20);
    EXPECT_EQ(c->request("get_config").data()["theme"], "light");

    auto agents =
        c->request("which_agents", Json{{"candidates", {"sh", "no-such-agent-here", "/bin/sh"}}});
    EXPECT_EQ(agents.data(), (Json{{"available", {"sh", "/bin/sh"}}}));
}

TEST_F(Server, NewSurfaceOnlyFillsAnEmptyLayout) {
    auto c = connect();
    fs::create_directories(home_.path() / "n");
    std::string ws =
        c->request("open", Json{{"path", (home_.path() / "n").string()}}).data()["workspace_id"];
    auto first =
        c->request("new_surface",
                   Json{{"workspace_id", ws}, {"command", "/bin/sh"}, {"cols", 100}, {"rows", 30}});
    ASSERT_TRUE(first.ok());
    std::string sid = first.data()["surface_id"];
    ASSERT_EQ(first.event_names(), (std::vector<std::string>{"surface_created", "layout_changed"}));
    EXPECT_EQ(first.before[1].json["data"]["layout"], (Json{{"leaf", {{"surface_id", sid}}}}));

    auto second = c->request("new_surface", Json{{"workspace_id", ws}, {"cols", 80}, {"rows", 24}});
    ASSERT_EQ(second.event_names(),
              (std::vector<std::string>{"surface_created", "layout_changed"}));
    EXPECT_EQ(second.before[1].json["data"]["layout"], (Json{{"leaf", {{"surface_id", sid}}}}));

    auto status = c->request("status");
    const Json& spec = status.data()["workspaces"][0]["surfaces"][sid]["spec"];
    EXPECT_EQ(spec["agent_label"], "/bin/sh");
    EXPECT_EQ(spec["cols"], 100);
    EXPECT_EQ(spec["cwd"], (home_.path() / "n").string());
}

TEST_F(Server, ExitOfASurfaceInAWorkspaceIsRecordedThenRestartable) {
    auto c = connect();
    auto ws = open_with_preset(*c, "1");
    const std::string sid = ws.surfaces[0];
    ASSERT_TRUE(c->request("attach", Json{{"surface_id", sid}}).ok());
    ASSERT_TRUE(c->request("input", Json{{"surface_id", sid}, {"bytes", base64("exit 3\n")}}).ok());
    std::vector<Frame> seen;
    auto exit = c->wait_for([&](const Frame& f) { return f.is_evt("exit"); }, 15s, &seen);
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->json["data"]["code"], 3);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().is_evt("event"));
    EXPECT_EQ(seen.back().json["data"]["record"]["kind"], "exit");

    auto stopped = c->request("set_state", Json{{"surface_id", sid}, {"state", "done"}});
    EXPECT_EQ(stopped.res.json["error"]["msg"], "surface not running");

    auto restart = c->request("restart_surface", Json{{"surface_id", sid}});
    ASSERT_TRUE(restart.ok());
    EXPECT_EQ(restart.event_names(), std::vector<std::string>{"surface_restarted"});
    // Still attached: the new process's output arrives without attaching again.
    auto again =
        c->request("input", Json{{"surface_id", sid}, {"bytes", base64("echo back-$((1+1))\n")}});
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(output_contains(*c, again, sid, "back-2"));
}

// A configuration file whose font name is 3 MiB of control characters, each
// written as six bytes in JSON: no request could store it, but the reply that
// lists it does not fit a frame.
class LargeConfigFile : public DaemonTest {
protected:
    void before_start() override {
        fs::create_directories(data());
        std::string escaped;
        for (int i = 0; i < (3 << 20); ++i) escaped += "\\u0001";
        std::ofstream(data() / "config.toml")
            << "[terminal]\nfont_family = \"" << escaped << "\"\n";
    }
};

TEST_F(LargeConfigFile, ResponseTooLargeForAFrameIsReplacedByAnError) {
    auto c = connect();
    std::uint64_t id = c->send("get_config");
    auto f = c->wait_for([](const Frame& f) { return f.is_res(); });
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body,
              R"({"kind":"res","id":)" + std::to_string(id) +
                  R"(,"ok":false,"error":{"code":"INTERNAL","msg":"response too large"}})");
    // The connection goes on.
    EXPECT_TRUE(c->request("health").ok());
}

// A screen too large for a frame: every cell of 1000x500 in colours of its own.
// The attach that cannot be answered attaches nothing.
TEST_F(Server, AttachTooLargeForAFrameAttachesNothing) {
    auto a = connect();
    auto b = connect();
    std::string ws =
        a->request("open", Json{{"path", new_folder().string()}}).data()["workspace_id"];
    const std::string fill =
        "awk 'BEGIN { for (i = 0; i < 500000; i++) printf \"\\033[38;2;%d;%d;%dm\\033[48;2;%d;%d;"
        "%dmx\", 100 + i % 150, 100 + int(i / 150) % 150, 100 + int(i / 22500) % 150, 255 - i % "
        "150, "
        "255 - int(i / 150) % 150, 255 - int(i / 22500) % 150 }'; exec cat";
    auto made = a->request("new_surface", Json{{"workspace_id", ws},
                                               {"command", "sh"},
                                               {"args", {"-c", fill}},
                                               {"cols", 1000},
                                               {"rows", 500}});
    ASSERT_TRUE(made.ok()) << made.res.body;
    const std::string sid = made.data()["surface_id"];
    ASSERT_TRUE(
        a->request("resize", Json{{"surface_id", sid}, {"cols", 1000}, {"rows", 500}}).ok());

    // b asks until the screen has grown too large (and stays attached from
    // the answers before).
    const Json too_large = {{"code", "INTERNAL"}, {"msg", "response too large"}};
    bool full = false;
    for (int i = 0; i < 300 && !full; ++i) {
        auto ex = b->request("attach", Json{{"surface_id", sid}});
        full = !ex.ok() && ex.res.json["error"] == too_large;
        if (!full) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(full) << "the screen never grew beyond a frame";

    auto failed = a->request("attach", Json{{"surface_id", sid}});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.res.json["error"], too_large);
    // Output after it reaches b, which is attached, and not a.
    ASSERT_TRUE(a->request("input", Json{{"surface_id", sid}, {"bytes", base64("ping\n")}}).ok());
    ASSERT_TRUE(output_contains(*b, sid, "ping"));
    auto health = a->request("health");
    ASSERT_TRUE(health.ok());
    for (const auto& f : health.before) EXPECT_FALSE(f.is_evt("output")) << f.body.substr(0, 200);
}

// Once a client has seen its connection end, nobody listens any more: a
// client reconnecting at once must start a new daemon, not reach one that is
// going. Terminals opened before the client keep descriptors between the
// listener's and the client's, which the kernel would release in between.
TEST_F(Server, ShutdownRepliesThenEndsTheProcessAndListensNoMore) {
    auto other = connect();
    for (int i = 0; i < 3; ++i) open_with_preset(*other, "2x4");
    auto c = connect();
    std::uint64_t id = c->send("shutdown");
    auto f = c->next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->body, R"({"kind":"res","id":)" + std::to_string(id) + R"(,"ok":true})");
    ASSERT_TRUE(c->closed_without_reply());
    Client late(home_.sock());
    EXPECT_FALSE(late.connected()) << "a connection to a daemon that has ended";
    EXPECT_EQ(daemon_->wait_exit(), 0);
}

// A change answered just before the shutdown, still inside its quiet period,
// is in both files when the daemon starts again.
TEST_F(Server, ShutdownSavesChangesStillWaitingToBeSaved) {
    auto c = connect();
    auto ws = open_with_preset(*c, "1");
    ASSERT_TRUE(
        c->request("set_workspace_meta", Json{{"workspace_id", ws.workspace_id}, {"name", "kept"}})
            .ok());
    ASSERT_TRUE(c->request("create_group", Json{{"name", "g"}, {"color", "red"}}).ok());
    ASSERT_TRUE(
        c->request("set_state", Json{{"surface_id", ws.surfaces[0]}, {"state", "done"}}).ok());
    ASSERT_TRUE(c->request("shutdown").ok());
    ASSERT_EQ(daemon_->wait_exit(), 0);

    start_daemon();
    c = connect();
    auto status = c->request("status");
    ASSERT_EQ(status.data()["workspaces"].size(), 1u) << status.res.body;
    EXPECT_EQ(status.data()["workspaces"][0]["name"], "kept");
    EXPECT_EQ(status.data()["groups"].size(), 1u);
    auto log = c->request("event_log", Json::object());
    ASSERT_EQ(log.data()["events"].size(), 1u) << log.res.body;
    EXPECT_EQ(log.data()["events"][0]["kind"], "done");
}

// A service stop sends SIGTERM (Ctrl+C SIGINT, a closed terminal SIGHUP):
// the daemon ends as shutdown does, keeping changes still in their quiet period.
TEST_F(Server, EndingOnASignalSavesChangesStillWaitingToBeSaved) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        auto c = connect();
        auto opened = c->request("open", Json{{"path", new_folder().string()}});
        ASSERT_TRUE(opened.ok());
        std::string wid = opened.data()["workspace_id"];
        const std::string name = "kept-" + std::to_string(sig);
        ASSERT_TRUE(
            c->request("set_workspace_meta", Json{{"workspace_id", wid}, {"name", name}}).ok());
        ASSERT_EQ(::kill(daemon_->pid(), sig), 0);
        ASSERT_EQ(daemon_->wait_exit(), 0);

        start_daemon();
        c = connect();
        auto status = c->request("status");
        bool found = false;
        for (const auto& w : status.data()["workspaces"]) found = found || w["name"] == name;
        EXPECT_TRUE(found) << status.res.body;
    }
}

// Changes faster than the file writer takes them: a client pipelines renames
// and reads nothing until all are sent, so the router works through a full
// inbox in one go. After the quiet period the file holds the last name.
TEST_F(Server, PipelinedChangesSaveTheLastOne) {
    auto c = connect();
    auto ws = open_with_preset(*c, "1");
    constexpr int kRenames = 400;
    // A surface with long arguments makes every workspace_changed large: the
    // events fill the socket, then the queue.
    ASSERT_TRUE(c->request("new_surface", Json{{"workspace_id", ws.workspace_id},
                                               {"command", "true"},
                                               {"args", {std::string(2048, 'a')}},
                                               {"cols", 80},
                                               {"rows", 24}})
                    .ok());
    const std::string pad = "name-";
    std::string bytes;
    for (int i = 0; i < kRenames; ++i) {
        Json req = {
            {"kind", "req"},
            {"id", 10'000 + i},
            {"cmd",
             {{"cmd", "set_workspace_meta"},
              {"args", {{"workspace_id", ws.workspace_id}, {"name", pad + std::to_string(i)}}}}}};
        std::string body = req.dump();
        std::uint32_t n = static_cast<std::uint32_t>(body.size());
        bytes += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
    }
    std::thread sender([&] { c->send_raw(bytes); });
    std::this_thread::sleep_for(500ms);  // not reading: the router waits on this client
    int answered = 0;
    while (answered < kRenames) {
        auto f = c->wait_for([](const Frame& f) { return f.is_res(); }, 30s);
        ASSERT_TRUE(f) << answered;
        ASSERT_TRUE(f->json.value("ok", false)) << f->body;
        ++answered;
    }
    sender.join();
    const std::string last = pad + std::to_string(kRenames - 1);
    ASSERT_EQ(c->request("status").data()["workspaces"][0]["name"], last);
    std::this_thread::sleep_for(1500ms);  // well past the quiet period
    restart_hard();
    c = connect();
    auto status = c->request("status");
    ASSERT_EQ(status.data()["workspaces"].size(), 1u);
    std::string name = status.data()["workspaces"][0]["name"];
    EXPECT_EQ(name, last) << "saved instead: the rename numbered " << name.substr(pad.size());
}

TEST_F(Server, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Let the other user reach the socket, so that only the peer check stands.
    ::chmod(home_.path().c_str(), 0755);
    ::chmod(home_.sock().c_str(), 0777);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipefd[0]);
        char verdict = 'e';
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            Client other(home_.sock());
            if (!other.connected()) {
                verdict = 'c';
            } else {
                other.send("health");
                verdict = other.closed_without_reply() ? 'r' : 'a';
            }
        }
        (void)!::write(pipefd[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    char verdict = 0;
    ASSERT_EQ(::read(pipefd[0], &verdict, 1), 1);
    ::close(pipefd[0]);
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_EQ(verdict, 'r') << "e: no setuid, c: no connect, a: answered";
    EXPECT_TRUE(connect()->request("health").ok());
}

}  // namespace
}  // namespace vornish::test
