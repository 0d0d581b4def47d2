// How the daemon behaves across clients and surfaces: slow and broken
// connections, prompt states from real processes, exits, identifiers and
// fan-out, against a real vornishd.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "vornish/test/daemon_fixture.hpp"

namespace vornish::test {
namespace {

class Behaviour : public DaemonTest {
protected:
    // The one surface of a fresh workspace, running the plain shell.
    std::string shell_surface(Client& c, std::string* workspace = nullptr) {
        std::string ws = open_folder(c);
        if (workspace) *workspace = ws;
        auto applied =
            c.request("apply_preset",
                      Json{{"workspace_id", ws}, {"preset_id", "1"}, {"slots", Json::array()}});
        EXPECT_TRUE(applied.ok()) << applied.res.body;
        return applied.data()["surface_ids"][0];
    }

    static bool about(const Frame& f, const std::string& sid) {
        const Json& d = f.json["data"];
        if (d.contains("surface_id")) return d["surface_id"] == sid;
        return d.contains("record") && d["record"]["surface_id"] == sid;
    }

    // The state, event and exit events of `sid` up to and including its exit.
    static std::vector<Frame> until_exit(Client& c, const std::string& sid) {
        std::vector<Frame> seen;
        auto exit = c.wait_for(
            [&](const Frame& f) {
                if (!about(f, sid)) return false;
                if (f.is_evt("state") || f.is_evt("event")) seen.push_back(f);
                return f.is_evt("exit");
            },
            30s);
        EXPECT_TRUE(exit) << "no exit for " << sid;
        if (exit) seen.push_back(*exit);
        return seen;
    }

    // "state:work", "event:error", "exit:3" for each frame.
    static std::vector<std::string> describe(const std::vector<Frame>& frames) {
        std::vector<std::string> out;
        for (const auto& f : frames) {
            const Json& d = f.json["data"];
            if (f.is_evt("state")) out.push_back("state:" + d["state"].get<std::string>());
            if (f.is_evt("event")) out.push_back("event:" + d["record"]["kind"].get<std::string>());
            if (f.is_evt("exit")) out.push_back("exit:" + std::to_string(d["code"].get<int>()));
        }
        return out;
    }

    static std::string output_text(const std::vector<Frame>& frames) {
        std::string text;
        for (const auto& f : frames)
            if (f.is_evt("output"))
                for (auto& b : f.json["data"]["bytes"]) text += char(b.get<int>());
        return text;
    }
};

// A client that stops reading keeps its connection but loses events once its
// queue is full, and its next reply holds every other client until it reads
// again or goes away.
TEST_F(Behaviour, ClientThatStopsReadingHoldsEveryoneAtItsNextReply) {
    enum class Then { Disconnects, ReadsAgain };
    auto other = connect();
    const std::string ws = open_folder(*other);
    // Large events: the socket takes only a few, so the queue behind it fills.
    // A surface with long arguments makes every workspace_changed large.
    start(*other, ws, "true", {std::string(64 * 1024 - 8, 'a')});
    const std::string name = "name-";
    constexpr int kEvents = 400;

    for (Then then : {Then::Disconnects, Then::ReadsAgain}) {
        SCOPED_TRACE(then == Then::Disconnects ? "disconnects" : "reads again");
        auto slow = connect();
        ASSERT_TRUE(slow->request("health").ok());  // known to the router; it reads no more

        for (int i = 0; i < kEvents; ++i) {
            auto meta =
                other->request("set_workspace_meta",
                               Json{{"workspace_id", ws}, {"name", name + std::to_string(i)}});
            ASSERT_TRUE(meta.ok()) << i;
        }
        // Its request's event reaches the others; then the router waits to
        // queue the reply.
        std::uint64_t held_id =
            slow->send("create_group", Json{{"name", "held"}, {"color", "red"}});
        ASSERT_TRUE(other->wait_for([](const Frame& f) { return f.is_evt("groups_changed"); }));
        std::uint64_t health_id = other->send("health");
        auto is_health = [&](const Frame& f) {
            return f.is_res() && f.json.value("id", std::uint64_t(0)) == health_id;
        };
        EXPECT_FALSE(other->wait_for(is_health, 1s)) << "answered while the router is held";

        if (then == Then::Disconnects) {
            slow.reset();
        } else {
            std::vector<Frame> got;
            auto reply = slow->wait_for(
                [&](const Frame& f) {
                    return f.is_res() && f.json.value("id", std::uint64_t(0)) == held_id;
                },
                60s, &got);
            ASSERT_TRUE(reply);
            EXPECT_TRUE(reply->json.value("ok", false));
            auto changed = std::count_if(got.begin(), got.end(), [](const Frame& f) {
                return f.is_evt("workspace_changed");
            });
            EXPECT_GT(changed, 0);
            EXPECT_LT(changed, kEvents) << "no event was lost";
            // Its own request's event found the queue full too.
            EXPECT_TRUE(std::none_of(got.begin(), got.end(),
                                     [](const Frame& f) { return f.is_evt("groups_changed"); }));
        }
        auto health = other->wait_for(is_health, 60s);
        ASSERT_TRUE(health);
        EXPECT_TRUE(health->json.value("ok", false));

        // Everything flows again, events included.
        auto group = other->request("create_group", Json{{"name", "after"}, {"color", "blue"}});
        ASSERT_TRUE(group.ok());
        EXPECT_EQ(group.event_names(), std::vector<std::string>{"groups_changed"});
        if (slow) {
            auto own = slow->request("health");
            EXPECT_TRUE(own.ok());
            EXPECT_EQ(own.event_names(), std::vector<std::string>{"groups_changed"});
        }
    }
}

// A client that falls behind loses output, and is told of it: once there is
// room, an output event with no bytes and "lost" for each surface whose
// output it lost, a quiet one's included. Attaching again gives the screen,
// then live output, and no older notice.
TEST_F(Behaviour, AClientThatFellBehindIsToldWhoseOutputItLost) {
    auto slow = connect();
    auto other = connect();
    const std::string ws = open_folder(*other);
    const fs::path flooded = home_.path() / "flooded";
    const std::string flood = start(*other, ws, "sh",
                                    {"-c",
                                     "read x; yes 0123456789abcdef | head -c 20000000; "
                                     "echo > " +
                                         flooded.string() + "; exec sleep 1000"});
    const std::string quiet =
        start(*other, ws, "sh", {"-c", "stty -echo; while read x; do echo \"said-$x\"; done"});
    for (const auto& sid : {flood, quiet})
        ASSERT_TRUE(slow->request("attach", Json{{"surface_id", sid}}).ok());
    ASSERT_TRUE(other->request("attach", Json{{"surface_id", quiet}}).ok());

    // slow reads nothing while the flood runs, and while the quiet surface
    // speaks (other hears it: slow's copy has been dealt with by then).
    ASSERT_TRUE(
        other->request("input", Json{{"surface_id", flood}, {"bytes", base64("go\n")}}).ok());
    for (int i = 0; i < 3000 && !fs::exists(flooded); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(flooded));
    auto said = other->request("input", Json{{"surface_id", quiet}, {"bytes", base64("one\n")}});
    ASSERT_TRUE(output_contains(*other, said, quiet, "said-one"));

    std::set<std::string> told;
    std::string quiet_text;
    std::size_t flood_bytes = 0;
    auto both_told = slow->wait_for(
        [&](const Frame& f) {
            if (!f.is_evt("output")) return false;
            const Json& d = f.json["data"];
            if (d.value("lost", false)) {
                EXPECT_TRUE(d["bytes"].empty());
                told.insert(d["surface_id"].get<std::string>());
            } else if (d["surface_id"] == quiet) {
                for (auto& b : d["bytes"]) quiet_text += char(b.get<int>());
            } else {
                flood_bytes += d["bytes"].size();
            }
            return told.size() == 2;
        },
        60s);
    ASSERT_TRUE(both_told) << "told of " << told.size();
    EXPECT_GT(flood_bytes, 0u);
    EXPECT_LT(flood_bytes, 20000000u);
    EXPECT_EQ(quiet_text.find("said-one"), std::string::npos);

    // Caught up from the screen: no notice of the old loss follows it.
    ASSERT_TRUE(slow->request("detach", Json{{"surface_id", quiet}}).ok());
    auto again = slow->request("attach", Json{{"surface_id", quiet}});
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again.data()["snapshot"].get<std::string>().find("said-one"), std::string::npos);
    auto next = slow->request("input", Json{{"surface_id", quiet}, {"bytes", base64("two\n")}});
    ASSERT_TRUE(next.ok());
    std::vector<Frame> after = again.before;
    for (auto& f : next.before) after.push_back(f);
    // Small output goes to the client at once, so the answer may come
    // before the input's reply.
    auto heard = [&] { return output_text(after).find("said-two") != std::string::npos; };
    if (!heard())
        slow->wait_for(
            [&](const Frame& f) {
                after.push_back(f);
                return heard();
            },
            15s);
    ASSERT_TRUE(heard());
    for (const auto& f : after)
        EXPECT_FALSE(f.is_evt("output") && f.json["data"].value("lost", false)) << f.body;
}

// A program that never reads its input holds back nothing but that input:
// its surface still answers attach and close, input beyond the backlog is
// refused, every other client is served and the daemon still ends on SIGTERM.
TEST_F(Behaviour, AProgramThatNeverReadsHoldsOnlyItsOwnInput) {
    auto a = connect();
    auto b = connect();
    const std::string ws = open_folder(*a);
    const std::string sid =
        start(*a, ws, "sh", {"-c", "stty raw -echo; echo ready; exec sleep 1000"});
    ASSERT_TRUE(a->request("attach", Json{{"surface_id", sid}}).ok());
    ASSERT_TRUE(output_contains(*a, sid, "ready"));

    auto flood = a->request(
        "input", Json{{"surface_id", sid}, {"bytes", base64(std::string(5 << 20, 'a'))}});
    ASSERT_TRUE(flood.ok()) << flood.res.body;

    auto again = b->request("attach", Json{{"surface_id", sid}});
    EXPECT_TRUE(again.ok()) << again.res.body;
    EXPECT_TRUE(b->request("health").ok());
    // More than the surface's queue ever held: each one answered at once.
    int refused = 0;
    for (int i = 0; i < 65; ++i) {
        auto more = b->request("input", Json{{"surface_id", sid}, {"bytes", base64("x")}});
        ASSERT_EQ(more.res.json.value("kind", ""), "res") << "input " << i << " unanswered";
        if (more.ok()) continue;
        ++refused;
        EXPECT_EQ(more.res.json["error"],
                  (Json{{"code", "BAD_REQUEST"}, {"msg", "input backlog full"}}));
    }
    EXPECT_EQ(refused, 65) << "the backlog stays while the program does not read";

    ASSERT_TRUE(b->request("close", Json{{"surface_id", sid}}).ok());
    auto exit = a->wait_for([&](const Frame& f) { return f.is_evt("exit") && about(f, sid); });
    EXPECT_TRUE(exit) << "close ended the program";

    ASSERT_EQ(::kill(daemon_->pid(), SIGTERM), 0);
    EXPECT_EQ(daemon_->wait_exit(), 0);
}

TEST_F(Behaviour, BadFrameClosesOnlyItsOwnConnection) {
    auto good = connect();
    const std::string sid = shell_surface(*good);
    ASSERT_TRUE(good->request("attach", Json{{"surface_id", sid}}).ok());

    auto bad = connect();
    ASSERT_TRUE(bad->request("attach", Json{{"surface_id", sid}}).ok());
    bad->send_frame(R"({"kind":"req","id":2,"cmd":{"cmd":"input","args":{}}})");
    EXPECT_TRUE(bad->drained_until_closed());

    // The other client's attachment and requests go on.
    auto input =
        good->request("input", Json{{"surface_id", sid}, {"bytes", base64("echo ok-$((2*3))\n")}});
    ASSERT_TRUE(input.ok());
    EXPECT_TRUE(output_contains(*good, input, sid, "ok-6", 30s));
    auto group = good->request("create_group", Json{{"name", "g"}, {"color", "red"}});
    EXPECT_TRUE(group.ok());
    EXPECT_EQ(group.event_names(), std::vector<std::string>{"groups_changed"});
}

TEST_F(Behaviour, PromptMarksFromARealShellBecomeStatesAndRecords) {
    auto c = connect();
    const std::string ws = open_folder(*c);
    // A repeated state is not announced again: the first prompt mark leaves
    // the surface idle, as it started.
    const std::string sid =
        start(*c, ws, "/bin/sh",
              {"-c", R"(printf '\033]133;A\007'; printf '\033]133;C\007'; )"
                     R"(printf '\033]133;D;1\007'; printf '\033]133;A\007'; )"
                     R"(printf '\033]133;C\033\\'; printf '\033]133;D\007'; sleep 1)"});
    auto frames = until_exit(*c, sid);
    EXPECT_EQ(describe(frames),
              (std::vector<std::string>{"state:work", "state:error", "event:error", "state:idle",
                                        "state:work", "state:done", "event:done", "event:exit",
                                        "exit:0"}));
    for (const auto& f : frames) {
        if (!f.is_evt("event")) continue;
        EXPECT_EQ(f.json["data"]["record"]["workspace_id"], ws);
        EXPECT_EQ(f.json["data"]["record"]["agent_label"], "/bin/sh");
    }
    auto log = c->request("event_log", Json::object());
    ASSERT_TRUE(log.ok());
    EXPECT_EQ(log.data()["events"].size(), 3u);
    EXPECT_EQ(log.data()["unread"], 3);
}

TEST_F(Behaviour, QuestionOnScreenMeansWaitUnlessMarksWereSeen) {
    auto c = connect();
    const std::string ws = open_folder(*c);

    // Only the bottom lines count: the question is printed below a full screen.
    const std::string scroll = "printf '" + std::string(30, 'x') + "' | tr x '\\n'; ";

    // No marks: the question at the bottom of the screen is a wait.
    const std::string asking =
        start(*c, ws, "/bin/sh", {"-c", scroll + "printf 'Continue? (y/n) '; sleep 1"});
    EXPECT_EQ(describe(until_exit(*c, asking)),
              (std::vector<std::string>{"state:wait", "event:wait", "event:exit", "exit:0"}));

    // After one mark the screen is no longer guessed at, also in later output.
    const std::string marked = start(
        *c, ws, "/bin/sh",
        {"-c",
         scroll + R"(printf '\033]133;C\007'; sleep 0.5; printf 'Continue? (y/n) '; sleep 1)"});
    EXPECT_EQ(describe(until_exit(*c, marked)),
              (std::vector<std::string>{"state:work", "event:exit", "exit:0"}));
}

TEST_F(Behaviour, ExitCodesArriveAsExitEventsAfterTheirRecord) {
    auto c = connect();
    const std::string ws = open_folder(*c);
    struct Case {
        std::string name, command;
        std::vector<std::string> args;
        int code;
    };
    const std::vector<Case> cases = {
        {"exit 3", "/bin/sh", {"-c", "exit 3"}, 3},
        {"exit 0", "/bin/sh", {"-c", "true"}, 0},
        {"missing command", "/no/such/command-here", {}, 127},
        {"missing on the search path", "no-such-command-here", {}, 127},
    };
    for (const auto& k : cases) {
        const std::string sid = start(*c, ws, k.command, k.args);
        EXPECT_EQ(describe(until_exit(*c, sid)),
                  (std::vector<std::string>{"event:exit", "exit:" + std::to_string(k.code)}))
            << k.name;
    }
    auto log = c->request("event_log", Json::object());
    EXPECT_EQ(log.data()["events"].size(), cases.size());
}

TEST_F(Behaviour, ClosingRunningShellsGivesOnlyTheirExit) {
    auto c = connect();
    auto watcher = connect();
    ASSERT_TRUE(watcher->request("health").ok());  // known to the router before c acts
    const std::string ws = open_folder(*c);
    auto applied = c->request(
        "apply_preset", Json{{"workspace_id", ws}, {"preset_id", "2lr"}, {"slots", Json::array()}});
    ASSERT_TRUE(applied.ok());
    const std::string first = applied.data()["surface_ids"][0];
    const std::string second = applied.data()["surface_ids"][1];
    for (const auto& sid : {first, second})
        ASSERT_TRUE(
            c->request("input", Json{{"surface_id", sid}, {"bytes", base64("echo up\n")}}).ok());

    std::set<std::string> exited;
    auto note_exits = [&](const Client::Exchange& ex) {
        for (const auto& f : ex.before)
            if (f.is_evt("exit")) exited.insert(f.json["data"]["surface_id"]);
    };
    auto close = c->request("close", Json{{"surface_id", first}});
    note_exits(close);
    ASSERT_TRUE(close.ok());
    EXPECT_EQ(close.event_names(),
              (std::vector<std::string>{"surface_closed", "layout_changed", "workspace_changed"}));
    auto gone = c->request("close_workspace", Json{{"workspace_id", ws}});
    ASSERT_TRUE(gone.ok());
    note_exits(gone);
    std::vector<std::string> names = gone.event_names();
    names.erase(std::remove(names.begin(), names.end(), "exit"), names.end());
    EXPECT_EQ(names, std::vector<std::string>{"workspace_closed"});

    // Both shells end, each with one exit and no record, for every client.
    for (Client* client : {c.get(), watcher.get()}) {
        if (client == watcher.get()) exited.clear();
        std::vector<Frame> seen;
        if (exited.size() == 2) continue;
        auto both = client->wait_for(
            [&](const Frame& f) {
                EXPECT_FALSE(f.is_evt("event")) << f.body;
                if (f.is_evt("exit")) exited.insert(f.json["data"]["surface_id"]);
                return exited.size() == 2;
            },
            30s, &seen);
        EXPECT_TRUE(both);
        EXPECT_EQ(exited, (std::set<std::string>{first, second}));
    }
    EXPECT_TRUE(c->request("event_log", Json::object()).data()["events"].empty());
}

TEST_F(Behaviour, OneCounterNumbersWorkspacesSurfacesAndGroups) {
    auto c = connect();
    EXPECT_EQ(open_folder(*c), "w_0");
    auto applied =
        c->request("apply_preset",
                   Json{{"workspace_id", "w_0"}, {"preset_id", "2lr"}, {"slots", Json::array()}});
    EXPECT_EQ(applied.data()["surface_ids"], (Json{"s_1", "s_2"}));
    EXPECT_EQ(c->request("create_group", Json{{"name", "a"}, {"color", "red"}}).data()["group_id"],
              "g_3");
    EXPECT_EQ(start(*c, "w_0", "/bin/sh", {}), "s_4");
    auto split = c->request("split_surface", Json{{"surface_id", "s_1"}, {"dir", "down"}});
    EXPECT_EQ(split.data()["surface_id"], "s_5");
    EXPECT_EQ(open_folder(*c), "w_6");
    // Failed lookups take no number; the numbers are lowercase hexadecimal.
    EXPECT_FALSE(
        c->request("new_surface", Json{{"workspace_id", "w_77"}, {"cols", 1}, {"rows", 1}}).ok());
    std::vector<std::string> groups;
    for (int i = 0; i < 4; ++i)
        groups.push_back(
            c->request("create_group", Json{{"name", "g"}, {"color", "red"}}).data()["group_id"]);
    EXPECT_EQ(groups, (std::vector<std::string>{"g_7", "g_8", "g_9", "g_a"}));
}

TEST_F(Behaviour, EventsReachEveryClientOutputOnlyTheAttached) {
    auto a = connect();
    auto b = connect();
    ASSERT_TRUE(b->request("health").ok());  // b is known to the router before a acts

    // Events of a's requests reach b too.
    auto group = a->request("create_group", Json{{"name", "g"}, {"color", "red"}});
    ASSERT_TRUE(group.ok());
    auto heard = b->wait_for([](const Frame& f) { return f.is_evt("groups_changed"); });
    ASSERT_TRUE(heard);
    std::string ws;
    const std::string sid = shell_surface(*a, &ws);
    std::vector<Frame> b_seen;
    ASSERT_TRUE(
        b->wait_for([](const Frame& f) { return f.is_evt("layout_changed"); }, 15s, &b_seen));
    EXPECT_TRUE(std::any_of(b_seen.begin(), b_seen.end(),
                            [](const Frame& f) { return f.is_evt("surface_created"); }));

    ASSERT_TRUE(a->request("attach", Json{{"surface_id", sid}}).ok());
    ASSERT_TRUE(
        b->request("input", Json{{"surface_id", sid}, {"bytes", base64("echo a-$((6*7))\n")}})
            .ok());
    EXPECT_TRUE(output_contains(*a, sid, "a-42", 30s));

    // a leaves, b comes: once b has seen the next line, a's queue is known to
    // hold nothing of it.
    ASSERT_TRUE(a->request("detach", Json{{"surface_id", sid}}).ok());
    ASSERT_TRUE(b->request("attach", Json{{"surface_id", sid}}).ok());
    ASSERT_TRUE(
        a->request("input", Json{{"surface_id", sid}, {"bytes", base64("echo b-$((3*4))\n")}})
            .ok());
    EXPECT_TRUE(output_contains(*b, sid, "b-12", 30s));
    auto a_after = a->request("health");
    ASSERT_TRUE(a_after.ok());
    EXPECT_EQ(output_text(a_after.before).find("b-12"), std::string::npos);

    // Detaching stops output only: a still hears b's events.
    auto meta = b->request("set_workspace_meta", Json{{"workspace_id", ws}, {"name", "renamed"}});
    ASSERT_TRUE(meta.ok());
    EXPECT_TRUE(a->wait_for([](const Frame& f) {
        return f.is_evt("workspace_changed") && f.json["data"]["workspace"]["name"] == "renamed";
    }));
}

}  // namespace
}  // namespace vornish::test
