// The bridge and the page commands against a scripted fake daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "fake_daemon.hpp"
#include "lib/app_constants.hpp"
#include "test_host.hpp"
#include "vornish/test/temp_dir.hpp"

namespace vornish::test {
namespace {

namespace fs = std::filesystem;

// A paste's worth of byte values, long enough that the page's message
// carries them apart from the rest of its text; `odd` replaces the middle one.
Json long_bytes(Json odd = nullptr) {
    // The values count from 0 to 255 and start over. A null `odd` means no replacement, so null
    // itself cannot be planted in the array through this helper.
    Json a = Json::array();
    for (int i = 0; i < 30000; ++i) a.push_back(i % 256);
    if (!odd.is_null()) a[15000] = odd;
    return a;
}

// A fake daemon on a temporary socket, and a host whose set-up connected to it.
class FakeBridgeTest : public ::testing::Test {
protected:
    // Call it once, before the first page call. The variables come first because set-up has to
    // find the temporary socket and not a real one, and the fake is created before backend_setup()
    // so that there is a daemon to connect to. VORNISHD_BIN names a file that does not exist: when
    // a reconnect falls back to spawning, it fails with a known text and starts no real daemon. A
    // handler can treat connections differently through FakeConn::index(), which is 0 for the
    // first.
    void start(FakeDaemon::Handler handler) {
        ::setenv("HOME", tmp_.path().c_str(), 1);
        ::setenv("VORNISH_SOCK", sock().c_str(), 1);
        ::setenv("VORNISHD_BIN", missing_daemon().c_str(), 1);
        ::setenv("VORNISH_UPDATE_URL", "not an address", 1);
        fake_ = std::make_unique<FakeDaemon>(sock(), std::move(handler));
        app::backend_setup(host_);
        ASSERT_TRUE(host_->state().get()) << "set-up did not register the bridge";
    }
    // Accepts whatever arrives with a reply that has no data, for tests that look at what was
    // sent. The page sees such a reply as null.
    void start_answering() {
        start([](FakeConn& c, const Plain& req) { c.reply(req); });
    }
    fs::path sock() const { return tmp_.path() / "sock"; }
    std::string missing_daemon() const { return (tmp_.path() / "no-such-vornishd").string(); }
    std::shared_ptr<app::Bridge> bridge() { return host_->state().get_as<app::Bridge>(); }

    // The order of these members matters at the end of a test: they are destroyed from the last to
    // the first, so the fake daemon goes first, then the page and the host, and the directory
    // holding the socket goes last.
    TempDir tmp_{"vornish-app-test"};
    std::shared_ptr<TestHost> host_ = std::make_shared<TestHost>();
    Page page_{host_};
    std::unique_ptr<FakeDaemon> fake_;
};

TEST_F(FakeBridgeTest, NamesMatchExactlyAndUnknownOnesSendNothing) {
    start_answering();
    // Case, trailing space and length all count. close and shutdown are near misses of another
    // sort: close is the protocol's name for what the page calls close_surface, and the page's own
    // command is shutdown_daemon. A call with no matching command gives back a null responder.
    for (const char* name : {"Status", "status ", "statu", "healthy", "close", "shutdown", ""})
        EXPECT_EQ(page_.call(name), nullptr) << name;
    // One valid call closes the test. Its unknown key is ignored and leaves no args on the wire,
    // and the single recorded request shows that none of the names above sent anything.
    auto ok = page_.run("status", {{"unrelated", 1}});
    EXPECT_FALSE(ok.error) << *ok.error;
    ASSERT_EQ(fake_->requests().size(), 1u);
    EXPECT_EQ(fake_->requests()[0]["cmd"], Plain({{"cmd", "status"}}));
}

// Every argument failure is reported for the first bad key in decoding
// order, and nothing reaches the daemon.
TEST_F(FakeBridgeTest, ArgumentErrorsSendNothing) {
    start_answering();
    // The error text is compared whole, so it fixes the key that is blamed as well as the wording.
    // Where a case has two faults, the one decoded first is expected: resize with cols 5.0 and
    // rows -1 names cols, and set_workspace_meta with order -1 and pinned "yes" names order.
    // Without the bad order, the next case gets as far as pinned.
    struct Case {
        const char* cmd;
        // A missing key and a key set to null are different errors for a required argument:
        // without a path, open would complain of a missing required key, while null is an invalid
        // type. Numbers are held to the range of their type, so 65536, one past the largest u16,
        // is refused, and so is 5.0, because a floating point value does not count as an integer.
        Json args;
        std::string error;
    };
    // A fault inside a nested value is reported under the page's top-level key: the null args
    // within a slot are blamed on slots. The long_bytes cases repeat short ones because a long
    // array travels by another route, and the text has to be the same: 256 in the middle of 30000
    // values reads exactly like 256 in {1, 256}. The same array given where a string, a u16 or a
    // list of strings belongs must fail as an ordinary sequence would.
    const std::vector<Case> cases = {
        {"set_zoom", Json::object(),
         "invalid args `workspaceId` for command `set_zoom`: command set_zoom missing required key "
         "workspaceId"},
        {"open",
         {{"path", nullptr}},
         "invalid args `path` for command `open`: invalid type: null, expected a string"},
        {"resize",
         {{"surfaceId", "s_1"}, {"cols", 65536}, {"rows", 1}},
         "invalid args `cols` for command `resize`: invalid value: integer `65536`, expected u16"},
        {"resize",
         {{"surfaceId", "s_1"}, {"cols", 5.0}, {"rows", -1}},
         "invalid args `cols` for command `resize`: invalid type: floating point `5.0`, expected "
         "u16"},
        {"set_workspace_meta",
         {{"workspaceId", "w_1"}, {"order", -1}, {"pinned", "yes"}},
         "invalid args `order` for command `set_workspace_meta`: invalid value: integer `-1`, "
         "expected u32"},
        {"set_workspace_meta",
         {{"workspaceId", "w_1"}, {"pinned", "yes"}},
         "invalid args `pinned` for command `set_workspace_meta`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"input",
         {{"surfaceId", "s_1"}, {"data", {1, 256}}},
         "invalid args `data` for command `input`: invalid value: integer `256`, expected u8"},
        {"input",
         {{"surfaceId", "s_1"}, {"data", {1.5}}},
         "invalid args `data` for command `input`: invalid type: floating point `1.5`, expected "
         "u8"},
        {"input",
         {{"surfaceId", "s_1"}, {"data", long_bytes(256)}},
         "invalid args `data` for command `input`: invalid value: integer `256`, expected u8"},
        {"input",
         {{"surfaceId", "s_1"}, {"data", long_bytes(-1)}},
         "invalid args `data` for command `input`: invalid value: integer `-1`, expected u8"},
        {"input",
         {{"surfaceId", long_bytes()}, {"data", long_bytes()}},
         "invalid args `surfaceId` for command `input`: invalid type: sequence, expected a string"},
        {"resize",
         {{"surfaceId", "s_1"}, {"cols", long_bytes()}, {"rows", 1}},
         "invalid args `cols` for command `resize`: invalid type: sequence, expected u16"},
        {"new_surface",
         {{"workspaceId", "w_1"}, {"args", long_bytes()}, {"cols", 80}, {"rows", 24}},
         "invalid args `args` for command `new_surface`: invalid type: integer `0`, expected a "
         "string"},
        {"new_surface",
         {{"workspaceId", "w_1"}, {"cols", 80}, {"rows", 24}},
         "invalid args `args` for command `new_surface`: command new_surface missing required key "
         "args"},
        {"set_ratios",
         {{"workspaceId", "w_1"}, {"nodePath", {-1}}, {"ratios", {1}}},
         "invalid args `nodePath` for command `set_ratios`: invalid value: integer `-1`, expected "
         "u32"},
        {"apply_preset",
         {{"workspaceId", "w_1"}, {"presetId", "2"}, {"slots", {{{"args", nullptr}}}}},
         "invalid args `slots` for command `apply_preset`: invalid type: null, expected a "
         "sequence"},
        {"which_agents",
         {{"candidates", nullptr}},
         "invalid args `candidates` for command `which_agents`: invalid type: null, expected a "
         "sequence"},
        {"set_config",
         {{"fontSize", 70000}},
         "invalid args `fontSize` for command `set_config`: invalid value: integer `70000`, "
         "expected u16"},
        {"attach",
         {{"surfaceId", "s_1"}},
         "invalid args `onOutput` for command `attach`: command attach missing required key "
         "onOutput"},
        {"mark_read", Json::object(),
         "invalid args `target` for command `mark_read`: command mark_read missing required key "
         "target"},
        {"open_external", Json::object(),
         "invalid args `url` for command `open_external`: command open_external missing required "
         "key url"},
    };
    for (const auto& c : cases) {
        auto out = page_.run(c.cmd, c.args);
        ASSERT_TRUE(out.error) << c.cmd << " " << c.args.dump();
        EXPECT_EQ(*out.error, c.error) << c.args.dump();
    }
    // A target that is present but malformed gets a wording of its own, unlike the missing key in
    // the table above. Only the beginning of the text is fixed here. The last value names the kind
    // ids but lacks the value that goes with it.
    for (Json target : {Json(nullptr), Json{{"target", "some"}}, Json{{"target", "ids"}}}) {
        auto out = page_.run("mark_read", {{"target", target}});
        ASSERT_TRUE(out.error);
        EXPECT_EQ(out.error->rfind("invalid mark_read target: ", 0), 0u) << *out.error;
    }
    EXPECT_TRUE(fake_->requests().empty());
}

// What each page call puts on the socket.
TEST_F(FakeBridgeTest, RequestsCarryConvertedArguments) {
    start_answering();
    // The request's cmd object is compared whole, so a key too many fails a case just as a missing
    // one does. This is how the cases show that unknown keys are dropped: x in a slot or in
    // get_config never reaches the socket.
    struct Case {
        const char* cmd;
        // Page keys are in camel case and turn into snake case on the wire, and a command may
        // change its name too: close_surface is sent as close. Optional arguments that are null
        // are left out and not sent as null, so set_config with five nulls sends an empty args
        // object.
        Json args;
        // Empty arrays depend on the argument: args of new_surface and split_surface are left out
        // when empty, but the candidates of which_agents are sent as an empty array. Zero is a
        // value like others and stays, as in cols 0 and limit 0.
        Plain wire;  // the protocol command
    };
    // Bytes travel as base64, and one, two and three bytes cover the padding: 104 gives aA==, 104
    // and 105 give aGk=, and 104, 105 and 255 give aGn/ with none. A direction or edge is matched
    // exactly and otherwise becomes right, so Down and LEFT are both sent as right while down and
    // top pass through.
    const std::vector<Case> cases = {
        {"set_workspace_meta",
         {{"workspaceId", "w_1"}, {"groupId", nullptr}},
         {{"cmd", "set_workspace_meta"}, {"args", {{"workspace_id", "w_1"}}}}},
        {"set_workspace_meta",
         {{"workspaceId", "w_1"}, {"groupId", ""}},
         {{"cmd", "set_workspace_meta"},
          {"args", {{"workspace_id", "w_1"}, {"group_id", nullptr}}}}},
        {"set_workspace_meta",
         {{"workspaceId", "w_1"}, {"groupId", " "}, {"name", ""}, {"order", 3}},
         {{"cmd", "set_workspace_meta"},
          {"args", {{"workspace_id", "w_1"}, {"name", ""}, {"group_id", " "}, {"order", 3}}}}},
        {"input",
         {{"surfaceId", "s_1"}, {"data", Json::array()}},
         {{"cmd", "input"}, {"args", {{"surface_id", "s_1"}, {"bytes", ""}}}}},
        {"input",
         {{"surfaceId", "s_1"}, {"data", {104}}},
         {{"cmd", "input"}, {"args", {{"surface_id", "s_1"}, {"bytes", "aA=="}}}}},
        {"input",
         {{"surfaceId", "s_1"}, {"data", {104, 105}}},
         {{"cmd", "input"}, {"args", {{"surface_id", "s_1"}, {"bytes", "aGk="}}}}},
        {"input",
         {{"surfaceId", "s_1"}, {"data", {104, 105, 255}}},
         {{"cmd", "input"}, {"args", {{"surface_id", "s_1"}, {"bytes", "aGn/"}}}}},
        {"input",
         {{"surfaceId", "s_1"}, {"data", long_bytes()}},
         {{"cmd", "input"},
          {"args",
           {{"surface_id", "s_1"},
            {"bytes", app::base64(long_bytes().get<std::vector<std::uint8_t>>())}}}}},
        {"mark_read",
         {{"target", {{"target", "ids"}, {"value", long_bytes()}}}},
         {{"cmd", "mark_read"},
          {"args", {{"target", {{"target", "ids"}, {"value", Plain(long_bytes())}}}}}}},
        {"split_surface",
         {{"surfaceId", "s_1"}, {"dir", "Down"}, {"command", nullptr}, {"args", Json::array()}},
         {{"cmd", "split_surface"}, {"args", {{"surface_id", "s_1"}, {"dir", "right"}}}}},
        {"split_surface",
         {{"surfaceId", "s_1"}, {"dir", "down"}, {"command", "zsh"}, {"args", {"-l"}}},
         {{"cmd", "split_surface"},
          {"args",
           {{"surface_id", "s_1"}, {"dir", "down"}, {"command", "zsh"}, {"args", {"-l"}}}}}},
        {"move_surface",
         {{"surfaceId", "s_1"}, {"targetSurfaceId", "s_2"}, {"edge", "LEFT"}},
         {{"cmd", "move_surface"},
          {"args", {{"surface_id", "s_1"}, {"target_surface_id", "s_2"}, {"edge", "right"}}}}},
        {"move_surface",
         {{"surfaceId", "s_1"}, {"targetSurfaceId", "s_2"}, {"edge", "top"}},
         {{"cmd", "move_surface"},
          {"args", {{"surface_id", "s_1"}, {"target_surface_id", "s_2"}, {"edge", "top"}}}}},
        {"set_ratios",
         {{"workspaceId", "w_1"}, {"nodePath", {0, 1}}, {"ratios", {1, 0.5}}},
         {{"cmd", "set_ratios"},
          {"args", {{"workspace_id", "w_1"}, {"node_path", {0, 1}}, {"ratios", {1.0, 0.5}}}}}},
        {"apply_preset",
         {{"workspaceId", "w_1"},
          {"presetId", "2lr"},
          {"slots", {Json::object(), {{"command", "htop"}, {"x", 1}}}}},
         {{"cmd", "apply_preset"},
          {"args",
           {{"workspace_id", "w_1"},
            {"preset_id", "2lr"},
            {"slots", {Plain::object(), {{"command", "htop"}}}}}}}},
        {"new_surface",
         {{"workspaceId", "w_1"}, {"args", Json::array()}, {"cols", 0}, {"rows", 24}},
         {{"cmd", "new_surface"}, {"args", {{"workspace_id", "w_1"}, {"cols", 0}, {"rows", 24}}}}},
        {"close_surface",
         {{"surfaceId", "s_1"}},
         {{"cmd", "close"}, {"args", {{"surface_id", "s_1"}}}}},
        {"event_log", {{"limit", nullptr}}, {{"cmd", "event_log"}, {"args", Plain::object()}}},
        {"event_log", {{"limit", 0}}, {{"cmd", "event_log"}, {"args", {{"limit", 0}}}}},
        {"which_agents",
         {{"candidates", Json::array()}},
         {{"cmd", "which_agents"}, {"args", {{"candidates", Plain::array()}}}}},
        {"set_config",
         {{"defaultShell", nullptr},
          {"fontFamily", nullptr},
          {"fontSize", nullptr},
          {"theme", nullptr},
          {"accent", nullptr}},
         {{"cmd", "set_config"}, {"args", Plain::object()}}},
        {"set_config",
         {{"defaultShell", ""}, {"fontSize", 8}},
         {{"cmd", "set_config"}, {"args", {{"default_shell", ""}, {"font_size", 8}}}}},
        {"set_zoom",
         {{"workspaceId", "w_1"}, {"surfaceId", nullptr}},
         {{"cmd", "set_zoom"}, {"args", {{"workspace_id", "w_1"}}}}},
        {"mark_read",
         {{"target", {{"target", "ids"}, {"value", {4, 7}}}}},
         {{"cmd", "mark_read"}, {"args", {{"target", {{"target", "ids"}, {"value", {4, 7}}}}}}}},
        {"create_group",
         {{"name", ""}, {"color", "#fff"}},
         {{"cmd", "create_group"}, {"args", {{"name", ""}, {"color", "#fff"}}}}},
        {"get_config", {{"x", 1}}, {{"cmd", "get_config"}}},
    };
    // Requests are found by position, so each case must put exactly one on the socket. A case that
    // sent two, or none, would shift the ones after it.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto out = page_.run(cases[i].cmd, cases[i].args);
        ASSERT_FALSE(out.error) << cases[i].cmd << ": " << *out.error;
        ASSERT_TRUE(fake_->wait_requests(i + 1));
        EXPECT_EQ(fake_->requests()[i]["cmd"], cases[i].wire) << cases[i].args.dump();
    }
}

TEST_F(FakeBridgeTest, ReplyTexts) {
    // Each command name stands for one shape of reply. A failure with a code and a message is
    // joined with a colon, a failure without details becomes the plain word error, and a success
    // without data becomes null.
    start([](FakeConn& c, const Plain& req) {
        std::string name = req["cmd"]["cmd"];
        if (name == "health")
            c.fail(req, "NOT_FOUND", "surface not running");
        else if (name == "get_config")
            c.send({{"kind", "res"}, {"id", req["id"]}, {"ok", false}});
        else if (name == "status")
            c.reply(req, {{"groups", Plain::array()}, {"workspaces", Plain::array()}});
        else
            c.reply(req);
    });
    EXPECT_EQ(page_.run("health").error, "NOT_FOUND: surface not running");
    EXPECT_EQ(page_.run("get_config").error, "error");
    EXPECT_EQ(page_.run("focus", {{"surfaceId", "s_1"}}).value, Json(nullptr));
    EXPECT_EQ(page_.run("status").value,
              Json({{"groups", Json::array()}, {"workspaces", Json::array()}}));

    // The fake cannot bring this about through a page call, since events are not matched to
    // requests. data_of() is therefore called directly with an event, and answers with the error
    // text and no data.
    auto evt = app::data_of(proto::Envelope(proto::Evt(proto::evt::EventsCleared{})));
    EXPECT_EQ(std::get<std::string>(evt), "unexpected reply");
}

// Output reaches only the newest channel of its surface, in base64 form. A
// chunk sent before the attach reply is already in the reply's snapshot, so
// it is dropped: passed on, a pane attaching again would show it twice.
TEST_F(FakeBridgeTest, OutputGoesToTheNewestChannelAfterItsAttachReply) {
    // The attach handler sends byte 65 ahead of its reply, so both attach calls lose it. The focus
    // handler sends byte 66 when the second attach has been answered, and that chunk is the one
    // expected to arrive.
    start([](FakeConn& c, const Plain& req) {
        std::string name = req["cmd"]["cmd"];
        if (name == "attach") {
            c.output("s_1", {65});
            c.reply(req, {{"snapshot", ""}, {"cols", 0}, {"rows", 0}, {"stopped", true}});
        } else if (name == "focus") {
            c.output("s_1", {66});
            c.output("s_2", {67});  // no channel: dropped
            c.reply(req);
        } else {
            c.reply(req);
        }
    });
    auto first = page_.run("attach", {{"surfaceId", "s_1"}, {"onOutput", Page::channel(1)}});
    // Reply data goes to the page as it came (the fake writes its keys sorted).
    EXPECT_EQ(first.value, Json({{"cols", 0}, {"rows", 0}, {"snapshot", ""}, {"stopped", true}}));
    // The same surface is attached again with no detach between, so channel 2 has to take the
    // place of channel 1.
    ASSERT_FALSE(page_.run("attach", {{"surfaceId", "s_1"}, {"onOutput", Page::channel(2)}}).error);
    ASSERT_FALSE(page_.run("focus", {{"surfaceId", "s_1"}}).error);
    ASSERT_FALSE(page_.run("detach", {{"surfaceId", "s_1"}}).error);
    // The handler sends the same two chunks as before the detach, and now neither has a channel to
    // go to.
    ASSERT_FALSE(page_.run("focus", {{"surfaceId", "s_1"}}).error);

    std::vector<std::string> seen;
    // Messages and answers are read from one log, so their order is checked too: Qg==, which is
    // byte 66, has to stand before the answer of the focus call that caused it.
    for (auto& d : host_->log->snapshot()) {
        if (d.kind == Delivery::Message) seen.push_back("ch" + d.name + ":" + d.value.dump());
        if (d.kind == Delivery::Answer) seen.push_back(d.name);
    }
    std::vector<std::string> want = {"attach", "attach", "ch2:\"Qg==\"",
                                     "focus",  "detach", "focus"};
    EXPECT_EQ(seen, want);
}

// The page's reports of processed output return credit; the attach reply
// that a pane waits for is told apart by its request id.
TEST_F(FakeBridgeTest, ProcessedOutputReportsReturnCredit) {
    constexpr int kChunk = 300 * 1024;  // four of them pass the window
    start([](FakeConn& c, const Plain& req) {
        std::string name = req["cmd"]["cmd"];
        // The four chunks go out before the reply on the same connection. When the focus call
        // returns they have been dealt with, and the counts can be read without waiting.
        if (name == "focus")
            for (int i = 0; i < 4; ++i) c.output("s_1", std::vector<int>(kChunk, 'x'));
        if (name == "attach")
            c.reply(req, {{"snapshot", ""}, {"cols", 80}, {"rows", 24}});
        else
            c.reply(req);
    });
    ASSERT_FALSE(page_.run("attach", {{"surfaceId", "s_1"}, {"onOutput", Page::channel(1)}}).error);
    ASSERT_FALSE(page_.run("focus", {{"surfaceId", "s_1"}}).error);
    // With nothing reported back, three chunks are handed on, 921,600 bytes together. The fourth
    // would bring the total to 1,228,800, so it is withheld and the surface is marked as behind.
    auto counts = bridge()->outlets().counts("s_1");
    EXPECT_EQ(counts.handed, 3u * kChunk);
    EXPECT_TRUE(counts.behind);
    EXPECT_EQ(page_.run("ack_output", {{"surfaceId", "s_1"}, {"bytes", 2 * kChunk}}).value,
              Json(nullptr));
    // Two of the three chunks are now reported, 614,400 bytes, which leaves 307,200 handed on but
    // not yet processed.
    EXPECT_EQ(bridge()->outlets().counts("s_1").processed, 2u * kChunk);
    // A negative count and a missing surface id are argument errors, unlike the unknown surface
    // below, which is a valid report with nothing to apply it to.
    EXPECT_TRUE(page_.run("ack_output", {{"surfaceId", "s_1"}, {"bytes", -1}}).error);
    EXPECT_TRUE(page_.run("ack_output", {{"bytes", 1}}).error);
    // Unknown surfaces are ignored: a pane may report after it was detached.
    EXPECT_FALSE(page_.run("ack_output", {{"surfaceId", "s_9"}, {"bytes", 1}}).error);

    std::vector<std::string> seen;
    // Chunks arrive as strings and the notice as an object on the same channel. The log is read
    // after the reports, so it also shows that there is one notice and that the reports did not
    // bring the withheld chunk back.
    for (auto& d : host_->log->snapshot())
        if (d.kind == Delivery::Message)
            seen.push_back(d.value.is_string() ? "chunk" : d.value.dump());
    EXPECT_EQ(seen, (std::vector<std::string>{"chunk", "chunk", "chunk", R"({"behind":true})"}));
}

TEST_F(FakeBridgeTest, EventsAreForwardedInTheirProtocolForm) {
    // These frames are sent ahead of the reply, so they have been read by the time the status call
    // returns. The request and the reply with an unknown id must disturb neither the connection
    // nor the waiting call.
    start([](FakeConn& c, const Plain& req) {
        c.send({{"kind", "evt"}, {"evt", "events_cleared"}});
        c.send({{"kind", "evt"},
                {"data", {{"state", "done"}, {"surface_id", "s_1"}, {"extra", 1}}},
                {"evt", "state"}});
        c.send({{"kind", "req"}, {"id", 9}, {"cmd", {{"cmd", "health"}}}});  // ignored
        c.send({{"kind", "res"}, {"id", 12345}, {"ok", true}});              // no slot: dropped
        c.reply(req);
    });
    ASSERT_FALSE(page_.run("status").error);
    std::vector<std::string> events;
    for (auto& d : host_->log->snapshot())
        if (d.kind == Delivery::Event) events.push_back(d.name + " " + d.value.dump());
    // An event is decoded and written anew, not copied: the unknown key extra is gone, evt stands
    // before data and surface_id before state. An event without data gets no data key.
    std::vector<std::string> want = {
        R"(vornish:evt {"evt":"events_cleared"})",
        R"(vornish:evt {"evt":"state","data":{"surface_id":"s_1","state":"done"}})"};
    EXPECT_EQ(events, want);
}

// A bad frame ends the connection with one "disconnected"; the waiting
// request reconnects once and its resend carries the same id.
TEST_F(FakeBridgeTest, BadFrameReconnectsAndResends) {
    start([](FakeConn& c, const Plain& req) {
        if (c.index() == 0) {
            // One more than 16 MiB, sent as a four-byte length with the highest byte first. The
            // length alone is enough to end the connection, for no body follows it.
            std::uint32_t n = 16 * 1024 * 1024 + 1;
            c.send_raw(std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)});
            return;
        }
        c.reply(req, {{"version", "x"}});
    });
    auto out = page_.run("health");
    EXPECT_EQ(out.value, Json({{"version", "x"}}));
    auto reqs = fake_->requests();
    // Requests from both connections are in one list, and __conn tells them apart, counting from
    // 0. The equal ids show that the second is a resend and not a new request.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["id"], reqs[1]["id"]);
    EXPECT_EQ(reqs[1]["__conn"], 1);
    EXPECT_EQ(host_->log->count_events("vornish:disconnected"), 1u);
    EXPECT_EQ(host_->log->count_events("vornish:reconnected"), 1u);
    // The generation goes up with a successful reconnect. It stays at 0 when the reconnect fails,
    // as FailedReconnectIsTheError checks.
    EXPECT_EQ(bridge()->generation(), 1u);
}

// A daemon that ends the connection while requests wait for their replies
// (a crash): they are resent on a new connection at once, not after their
// reply time-out, and so is a request made after the end was seen.
TEST_F(FakeBridgeTest, EndedConnectionFailsOverWithoutWaitingForTheReplyTimeOut) {
    std::atomic<int> seen{0};
    // The first connection is closed when its second request arrives, so both calls are certain to
    // be waiting without a reply at that moment. Closing on the first would leave it open whether
    // the second was sent before or after the end. The counter is atomic because the handler runs
    // while the test's thread waits.
    start([&](FakeConn& c, const Plain& req) {
        if (c.index() > 0) return c.reply(req);
        if (++seen == 2) c.close();  // two requests waiting, then the end
    });
    auto t0 = std::chrono::steady_clock::now();
    auto a = page_.call("status");
    auto b = page_.call("get_config");
    EXPECT_FALSE(a->wait().error);
    EXPECT_FALSE(b->wait().error);
    // Half the reply time-out is the dividing line: requests resent only after the time-out would
    // take at least the whole of it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, app::kReplyWait / 2);
    EXPECT_FALSE(page_.run("health").error);
    // The two resent requests and the later health call share one new connection, so there are two
    // in all and one reconnected event, however many callers noticed the end.
    EXPECT_EQ(fake_->connections(), 2);
    EXPECT_EQ(host_->log->count_events("vornish:reconnected"), 1u);
}

TEST_F(FakeBridgeTest, TwoTimeoutsMakeOneReconnect) {
    start([](FakeConn& c, const Plain& req) {
        if (c.index() > 0) c.reply(req);  // the first connection stays silent
    });
    // Both calls are made before either is waited for, so they time out on the same silent
    // connection. Whichever comes second has to use the connection the other has opened and not
    // replace it with a third.
    auto a = page_.call("status");
    auto b = page_.call("get_config");
    EXPECT_FALSE(a->wait().error);
    EXPECT_FALSE(b->wait().error);
    EXPECT_EQ(fake_->connections(), 2);
    EXPECT_EQ(host_->log->count_events("vornish:reconnected"), 1u);
    // The daemon never ended the old connection, the bridge gave it up. The page therefore hears
    // of a reconnect without a disconnect, unlike after a bad frame.
    EXPECT_EQ(host_->log->count_events("vornish:disconnected"), 0u);
}

TEST_F(FakeBridgeTest, SecondTimeoutIsFinal) {
    // No connection ever answers, so the call lasts for two time-outs: the first leads to a
    // reconnect and a resend, the second is given to the page. Two requests and two connections
    // show that there is no third try.
    start([](FakeConn&, const Plain&) {});
    EXPECT_EQ(page_.run("status").error, "request timed out");
    EXPECT_EQ(fake_->requests().size(), 2u);
    EXPECT_EQ(fake_->connections(), 2);
}

TEST_F(FakeBridgeTest, FailedReconnectIsTheError) {
    start_answering();
    fake_->stop();
    // Waiting for this event makes sure that the bridge has seen the end before the next call is
    // made. Otherwise the call could still be written to the old connection, and the test would
    // take a different path from run to run.
    ASSERT_TRUE(host_->log->wait([](auto& log) {
        for (auto& d : log)
            if (d.name == "vornish:disconnected") return true;
        return false;
    }));
    // With nothing listening, the reconnect tries to spawn the binary that start() pointed at a
    // missing file. The page gets that failure itself and not a time-out text.
    auto out = page_.run("status");
    EXPECT_EQ(out.error,
              "could not spawn daemon at " + missing_daemon() + ": No such file or directory");
    EXPECT_EQ(host_->log->count_events("vornish:reconnected"), 0u);
    EXPECT_EQ(bridge()->generation(), 0u);
}

// A request whose frame would pass the frame limit is refused before it is
// queued, and the connection goes on serving.
TEST_F(FakeBridgeTest, OversizedRequestIsRefused) {
    start_answering();
    // The path alone is 16 MiB long, so the JSON around it takes the frame past the limit.
    auto out = page_.run("open", {{"path", std::string(16 * 1024 * 1024, 'a')}});
    EXPECT_EQ(out.error, "request too large");
    EXPECT_FALSE(page_.run("health").error);
    // The one recorded request is the health call. It went over the first connection, since no
    // reconnect was reported, so refusing the large one cost the connection nothing.
    ASSERT_EQ(fake_->requests().size(), 1u);
    EXPECT_EQ(host_->log->count_events("vornish:reconnected"), 0u);
}

// A share beyond the float range is read as infinity and passed on as a
// number the daemon reads back as infinity (its set_ratios floors or refuses
// it), never refused on the way nor written as null.
TEST_F(FakeBridgeTest, SharesBeyondTheFloatRangeReachTheDaemonAsInfinity) {
    start_answering();
    // The largest float is about 3.4e38, so these are ordinary doubles that have no finite float.
    // The second is negative and must keep its sign.
    for (double share : {1e39, -1e39, 1e300}) {
        auto out = page_.run(
            "set_ratios",
            {{"workspaceId", "w_1"}, {"nodePath", Json::array()}, {"ratios", {share, 1}}});
        EXPECT_FALSE(out.error) << share << ": " << *out.error;
    }
    auto reqs = fake_->requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (std::size_t i = 0; i < reqs.size(); ++i) {
        // The value is narrowed here as a reader of floats would do it, so any number large enough
        // passes, whatever digits were written. The share of 1 beside it must come through
        // unchanged.
        const Plain& r = reqs[i]["cmd"]["args"]["ratios"];
        ASSERT_TRUE(r[0].is_number()) << r.dump();
        EXPECT_EQ(vornish::proto::json::narrow_to_f32(r[0].get<double>()),
                  (i == 1 ? -1 : 1) * std::numeric_limits<float>::infinity());
        EXPECT_EQ(r[1], 1.0);
    }
}

// Keystrokes are written from the page's thread and answered by the reader,
// with no task waiting for them; how the first connection treats them.
class KeystrokeReplies : public FakeBridgeTest,
                         public ::testing::WithParamInterface<std::string> {};

// An error reply is the page's answer and nothing is resent. A keystroke
// whose reply does not come (a silent or an ended connection) goes again,
// under its own number, on a new connection, and that reply is its answer;
// an ended connection is noticed at once, not at the reply time-out.
TEST_P(KeystrokeReplies, AreAnsweredOrResent) {
    // The parameter says how the first connection behaves: it answers, fails, stays silent, or
    // ends at the third keystroke. For silent none of the conditions in the handler holds, so
    // nothing is sent. Later connections answer in every case.
    const std::string first = GetParam();
    std::atomic<int> seen{0};
    start([&](FakeConn& c, const Plain& req) {
        if (c.index() > 0 || first == "answers") return c.reply(req);
        if (first == "fails") return c.fail(req, "BAD_REQUEST", "input backlog full");
        if (first == "ends" && ++seen == 3) c.close();
    });
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<RecordingResponder>> keys;
    // None is waited for before the next is made, so three keystrokes are under way together, and
    // ends closes only when the last of them has arrived.
    for (int i = 0; i < 3; ++i)
        keys.push_back(page_.call("input", {{"surfaceId", "s_1"}, {"data", {97 + i}}}));
    for (auto& k : keys) {
        const auto out = k->wait();
        if (first == "fails") {
            EXPECT_EQ(out.error, "BAD_REQUEST: input backlog full");
        } else {
            EXPECT_FALSE(out.error) << *out.error;
            EXPECT_EQ(out.value, Json(nullptr));
        }
    }
    if (first == "ends") {
        EXPECT_LT(std::chrono::steady_clock::now() - t0, app::kReplyWait / 2);
    }

    std::map<int, std::vector<std::uint64_t>> ids;  // by connection
    for (auto& r : fake_->requests()) ids[r["__conn"]].push_back(r["id"]);
    const bool resent = first == "silent" || first == "ends";
    ASSERT_EQ(ids[0].size(), 3u);
    if (resent) {
        // Resends may arrive in any order, so they are sorted first. The ids of the first
        // connection are compared as they came, which also requires that they rose in the order of
        // the keystrokes.
        auto again = ids[1];
        std::sort(again.begin(), again.end());
        EXPECT_EQ(again, ids[0]) << "each keystroke once more, under its own number";
    }
    // Three unanswered keystrokes still share one reconnect. An error reply is an answer, so fails
    // stays on its first connection just as answers does.
    EXPECT_EQ(fake_->connections(), resent ? 2 : 1);
    EXPECT_EQ(host_->log->count_events("vornish:reconnected"), resent ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(FirstConnection, KeystrokeReplies,
                         ::testing::Values("answers", "fails", "silent", "ends"));

// Calls the page does not await reach the daemon in the order it made them.
TEST_F(FakeBridgeTest, CallsKeepPageOrder) {
    start_answering();
    std::vector<std::shared_ptr<RecordingResponder>> calls;
    // The byte sent is the loop counter, so the encoded text tells which call a request came from:
    // 10 arrives as Cg==. The detach and attach after 0, 10, 20 and 30 mix other commands in among
    // the keystrokes, making 48 calls, and neither sort may overtake the other.
    for (int i = 0; i < 40; ++i) {
        calls.push_back(page_.call("input", {{"surfaceId", "s_1"}, {"data", {i}}}));
        if (i % 10 == 0) {
            calls.push_back(page_.call("detach", {{"surfaceId", "s_1"}}));
            calls.push_back(
                page_.call("attach", {{"surfaceId", "s_1"}, {"onOutput", Page::channel(i)}}));
        }
    }
    // A reply to each call means that each request has been recorded, so the list can be read
    // without a further wait.
    for (auto& c : calls) ASSERT_FALSE(c->wait().error);
    std::vector<std::string> got;
    for (auto& r : fake_->requests()) {
        std::string name = r["cmd"]["cmd"];
        got.push_back(name == "input" ? r["cmd"]["args"]["bytes"].get<std::string>() : name);
    }
    std::vector<std::string> want;
    for (int i = 0; i < 40; ++i) {
        want.push_back(app::base64(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}));
        if (i % 10 == 0) {
            want.push_back("detach");
            want.push_back("attach");
        }
    }
    EXPECT_EQ(got, want);
}

TEST(NoBridge, SetUpFailureLeavesOnlyTheLocalCommands) {
    TempDir tmp{"vornish-app-test"};
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("VORNISH_SOCK", (tmp.path() / "sock").c_str(), 1);
    // There is neither a socket nor a binary to start, so set-up fails at both. This test uses no
    // fixture because the fixture's set-up expects a daemon.
    std::string bin = (tmp.path() / "missing-vornishd").string();
    ::setenv("VORNISHD_BIN", bin.c_str(), 1);
    ::setenv("VORNISH_UPDATE_URL", "not an address", 1);
    auto host = std::make_shared<TestHost>();
    // The capture surrounds set-up alone, and its text is compared whole, with the binary's path
    // in it. Set-up reports the failure and returns, so the host stays usable.
    testing::internal::CaptureStderr();
    app::backend_setup(host);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "vornish: could not connect to vornishd: could not spawn daemon at " + bin +
                       ": No such file or directory \xE2\x80\x94 start it manually or set "
                       "VORNISHD_BIN/VORNISH_SOCK\n");
    EXPECT_FALSE(host->state().get());

    Page page(host);
    // A command that needs the bridge is still known by name, but is answered with this text when
    // there is no shared state. It fails as a command, and no connection is attempted for it.
    EXPECT_EQ(page.run("status", {{"bad", nullptr}}).error,
              "no shared state registered for argument `state` of command `status`");
    EXPECT_EQ(page.run("shutdown_daemon").error,
              "no shared state registered for argument `state` of command `shutdown_daemon`");
    // These two commands work without the bridge. An unusable update address is no error for the
    // page either: it gets a complete answer that says there is no update.
    auto update = page.run("check_update");
    ASSERT_TRUE(update.value);
    EXPECT_EQ(
        update.value->dump(),
        R"({"current":"0.1.3","latest":"","has_update":false,"url":"https://vornish.invalid/download/vornish.dmg"})");
    EXPECT_TRUE(page.run("list_fonts").value->is_array());
}

}  // namespace
}  // namespace vornish::test
