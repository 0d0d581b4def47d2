// The page side of every host, driven in process: posts go in as the page
// would send them, and what the host would hand the page comes out of the
// drain in order.
#include "shell/page_core.hpp"
#include "shell/page_value.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

using namespace vornish::app;
using namespace vornish::app::shell;

namespace {

struct Harness {
    PageAccessTable access = build_access_table();
    std::vector<std::string> host_ops;  // ops that reached the host
    std::vector<std::pair<std::string, std::string>> notes;
    std::function<bool(AppRef, Call&&)> dispatch = [](AppRef, Call&&) { return false; };
    std::mutex mu;
    std::condition_variable cv;
    int wakes = 0;
    std::shared_ptr<HostCore> core;

    explicit Harness(std::size_t unrun_limit = 0) {
        HostCore::Options o;
        o.unrun_limit = unrun_limit;
        o.info = {"vornish", "0.1.3"};
        o.access = &access;
        o.config.dispatch = [this](AppRef app, Call&& c) {
            return dispatch(std::move(app), std::move(c));
        };
        o.ops = [this](const std::string& op, const Json&, const std::shared_ptr<Responder>& r) {
            host_ops.push_back(op);
            if (op != "window.is_focused" && op != "window.set_title") return false;
            r->resolve(true);
            return true;
        };
        o.notify = [this](std::string t, std::string b) { notes.emplace_back(t, b); };
        o.wake = [this] {
            std::lock_guard lk(mu);
            ++wakes;
            cv.notify_all();
        };
        core = HostCore::create(std::move(o));
    }

    // Posts one message; the answer text lands in `answers` when drained.
    std::vector<std::string> answers;
    void post(const Json& msg, Caller caller = {true, "main", "main"}) {
        core->handle_post(msg.dump(), caller,
                          [this](const std::string& a) { answers.push_back(a); });
    }
    // Everything queued so far, deliveries as parsed batches and answers
    // as "answer:<text>", in queue order.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (auto& s : core->drain()) {
            if (auto* b = std::get_if<DeliverBatch>(&s)) {
                out.push_back(b->json_array);
            } else {
                auto& a = std::get<AnswerStep>(s);
                a.reply(a.text);
                out.push_back("answer:" + a.text);
            }
        }
        return out;
    }
    void wait_for_wakes(int n) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return wakes >= n; });
    }
};

Json call(const std::string& cmd, Json args = Json::object()) {
    return {{"k", "call"}, {"cmd", cmd}, {"args", args}};
}
Json op(const std::string& name, Json args = Json::object()) {
    return {{"k", "op"}, {"op", name}, {"args", args}};
}

}  // namespace

TEST(HostCore, AnswersCallsAndRefusesWhatTheTableDoesNotGrant) {
    Harness h;
    h.dispatch = [](AppRef, Call&& c) {
        if (c.name != "health") return false;
        c.answer->resolve(Json{{"version", "0.1.3"}, {"args", c.args.to_json()}});
        return true;
    };
    h.post(call("health", {{"x", 1}}));
    h.post(call("nope"));
    h.post(op("window.set_title", {{"title", "pwned"}}));
    h.post(op("window.is_focused"));
    h.post(op("window.inner_size"));  // granted, but this host does not offer it
    h.post(call("health"), Caller{false, "main", "main"});
    h.post(op("event.listen", {{"event", "x"}}), Caller{false, "main", "main"});
    h.post(op("event.listen", {{"event", "x"}}), Caller{true, "other", "other"});
    h.core->handle_post("{not json", {true, "main", "main"},
                        [&](const std::string& a) { h.answers.push_back(a); });
    h.post(Json{{"k", "op"}});
    h.drain();
    std::vector<std::string> expected = {
        R"({"ok":true,"value":{"version":"0.1.3","args":{"x":1}}})",
        R"({"ok":false,"error":"Command nope not found"})",
        R"({"ok":false,"error":"window.set_title not allowed"})",
        R"({"ok":true,"value":true})",
        R"({"ok":false,"error":"window.inner_size not available"})",
        R"({"ok":false,"error":"command health not allowed"})",
        R"({"ok":false,"error":"event.listen not allowed"})",
        R"({"ok":false,"error":"event.listen not allowed"})",
        R"({"ok":false,"error":"invalid message"})",
        R"({"ok":false,"error":"invalid message"})",
    };
    EXPECT_EQ(h.answers, expected);
    // The refused setter never reached the window.
    EXPECT_EQ(h.host_ops, (std::vector<std::string>{"window.is_focused", "window.inner_size"}));
}

// Page messages nest no deeper than frames: 127 levels reach the back end,
// one more gets an answer that says why, and text nested far deeper is
// answered the same way without harm to the host.
TEST(HostCore, MessagesNestNoDeeperThanFrames) {
    Harness h;
    int dispatched = 0;
    h.dispatch = [&](AppRef, Call&& c) {
        ++dispatched;
        c.answer->resolve(nullptr);
        return true;
    };
    // The message and its args object are two levels; the target adds the rest.
    auto mark_read = [](std::size_t levels) {
        return R"({"k":"call","cmd":"mark_read","args":{"target":)" + std::string(levels - 2, '[') +
               std::string(levels - 2, ']') + "}}";
    };
    const std::string too_deep =
        R"({"ok":false,"error":"invalid message: nested deeper than 127 levels"})";
    const struct {
        std::size_t levels;
        std::string answer;
    } cases[] = {
        {127, R"({"ok":true,"value":null})"},
        {128, too_deep},
        {200000, too_deep},
    };
    for (const auto& c : cases) {
        h.answers.clear();
        h.core->handle_post(mark_read(c.levels), {true, "main", "main"},
                            [&](const std::string& a) { h.answers.push_back(a); });
        h.drain();
        EXPECT_EQ(h.answers, std::vector<std::string>{c.answer}) << c.levels << " levels";
    }
    EXPECT_EQ(dispatched, 1);
}

// Answers and events keep their order and go before terminal output, which
// a busy terminal must not hold up; each channel's messages keep theirs.
TEST(HostCore, AnswersAndEventsGoFirstAndChannelsKeepTheirOrder) {
    Harness h;
    h.dispatch = [](AppRef app, Call&& c) {
        auto ch = c.channel_of(c.args.member("onOutput")->to_json());
        EXPECT_TRUE(ch);
        EXPECT_FALSE(c.channel_of(Json{{"__vornishChannel", -1}}));
        EXPECT_FALSE(c.channel_of(Json("7")));
        // From another thread, as the back end does: chunks before the reply.
        std::thread([app, ch, answer = c.answer] {
            ch->send(Json::array({104, 105}));
            app->emit("vornish:evt", Json{{"evt", "state"}});
            app->emit("unheard", 1);
            ch->send(Json::array({33}));
            answer->resolve(nullptr);
        }).join();
        return true;
    };
    h.post(op("event.listen", {{"event", "vornish:evt"}}));
    h.post(call("attach", {{"surfaceId", "s_1"}, {"onOutput", {{"__vornishChannel", 7}}}}));
    auto out = h.drain();
    EXPECT_EQ(out, (std::vector<std::string>{
                       R"(answer:{"ok":true,"value":null})",
                       R"([{"t":"evt","event":"vornish:evt","payload":{"evt":"state"}}])",
                       R"(answer:{"ok":true,"value":null})",
                       R"([{"t":"ch","id":7,"seq":0,"msg":[104,105]},)"
                       R"({"t":"ch","id":7,"seq":1,"msg":[33]}])",
                   }));

    // After unlisten the event no longer goes out; text is ASCII-escaped.
    h.post(op("event.unlisten", {{"event", "vornish:evt"}}));
    h.core->emit("vornish:evt", "gone");
    h.post(op("event.listen", {{"event", "other"}}));
    h.core->emit("other", "caf\xC3\xA9 \xE2\x80\xA8 \xFF");
    out = h.drain();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], R"([{"t":"evt","event":"other","payload":"caf\u00e9 \u2028 \ufffd"}])");
}

TEST(HostCore, ANewPageDropsOldChannelsListenersAndQueuedDeliveries) {
    Harness h;
    std::shared_ptr<Channel> ch;
    h.dispatch = [&](AppRef, Call&& c) {
        ch = c.channel_of(c.args.member("onOutput")->to_json());
        c.answer->resolve(nullptr);
        return true;
    };
    h.post(op("event.listen", {{"event", "e"}}));
    h.post(call("attach", {{"onOutput", {{"__vornishChannel", 1}}}}));
    EXPECT_TRUE(ch->send(Json::array({1})));
    h.core->new_page();
    EXPECT_FALSE(ch->send(Json::array({2})));
    h.core->emit("e", 1);
    auto out = h.drain();
    // The two answers still go out (the reply objects must be released);
    // the old page's chunk does not.
    EXPECT_EQ(out, (std::vector<std::string>{R"(answer:{"ok":true,"value":null})",
                                             R"(answer:{"ok":true,"value":null})"}));
}

TEST(HostCore, EveryPostIsAnsweredExactlyOnce) {
    Harness h;
    h.dispatch = [](AppRef, Call&& c) {
        if (c.name == "twice") {
            c.answer->resolve(1);
            c.answer->reject("late");
        }
        return true;  // "dropped": the responder goes away unanswered
    };
    h.post(call("twice"));
    h.post(call("dropped"));
    h.drain();
    EXPECT_EQ(h.answers,
              (std::vector<std::string>{R"({"ok":true,"value":1})",
                                        R"({"ok":false,"error":"call ended without an answer"})"}));
}

TEST(HostCore, NotificationsAreGrantedAndShownThroughTheHost) {
    Harness h;
    h.post(op("notification.is_permission_granted"));
    h.post(op("notification.request_permission"));
    h.post(op("notification.notify", {{"title", "done"}, {"body", "api \xC2\xB7 shell"}}));
    h.drain();
    EXPECT_EQ(h.answers, (std::vector<std::string>{R"({"ok":true,"value":true})",
                                                   R"({"ok":true,"value":"granted"})",
                                                   R"({"ok":true,"value":null})"}));
    EXPECT_EQ(h.notes,
              (std::vector<std::pair<std::string, std::string>>{{"done", "api \xC2\xB7 shell"}}));
}

TEST(HostCore, RuntimeStateAndWakeUps) {
    Harness h;
    // The shared state is set once; the first value stays.
    auto a = std::make_shared<int>(1);
    EXPECT_TRUE(h.core->state().put(a));
    EXPECT_FALSE(h.core->state().put(std::make_shared<int>(2)));
    EXPECT_EQ(*h.core->state().get_as<int>(), 1);

    // Work on the runtime reaches the page through the queue and wakes the
    // host once per empty-to-busy change.
    h.post(op("event.listen", {{"event", "tick"}}));
    h.drain();
    int before = h.wakes;
    std::promise<void> done;
    boost::asio::post(h.core->runtime(), [&] {
        h.core->emit("tick", 1);
        h.core->emit("tick", 2);
        done.set_value();
    });
    done.get_future().wait();
    h.wait_for_wakes(before + 1);
    EXPECT_EQ(h.wakes, before + 1);
    EXPECT_EQ(h.drain(), (std::vector<std::string>{R"([{"t":"evt","event":"tick","payload":1},)"
                                                   R"({"t":"evt","event":"tick","payload":2}])"}));
}

// A flooded channel and a quiet one take turns, one message each, and an
// answer queued behind the flood leaves in the very next drain.
TEST(HostCore, ChannelsTakeTurnsAndAnswersPassTheirBacklog) {
    Harness h;
    std::map<int, std::shared_ptr<Channel>> ch;
    h.dispatch = [&](AppRef, Call&& c) {
        if (c.name == "attach")
            ch[static_cast<int>(c.args.member("n")->to_json().get<int>())] =
                c.channel_of(c.args.member("onOutput")->to_json());
        c.answer->resolve(c.name);
        return true;
    };
    h.post(call("attach", {{"n", 1}, {"onOutput", {{"__vornishChannel", 1}}}}));
    h.post(call("attach", {{"n", 2}, {"onOutput", {{"__vornishChannel", 2}}}}));
    h.drain();
    std::string big(100 * 1024, 'x');
    for (int i = 0; i < 30; ++i) ch[1]->send(big);  // 3 MB waiting on channel 1
    ch[2]->send("echo");
    h.post(call("health"));
    std::vector<std::string> order;
    bool answered = false;
    for (auto& step : h.core->drain(256 * 1024)) {
        if (auto* b = std::get_if<DeliverBatch>(&step)) {
            for (auto& item : Json::parse(b->json_array))
                order.push_back(std::to_string(item["id"].get<int>()) + ":" +
                                std::to_string(item["seq"].get<int>()));
        } else {
            EXPECT_TRUE(order.empty()) << "the answer goes before any output";
            answered = true;
        }
    }
    EXPECT_TRUE(answered);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"1:0", "2:0", "1:1"}));
    std::size_t total = order.size();
    while (true) {
        auto more = h.core->drain(256 * 1024);
        if (more.empty()) break;
        for (auto& step : more) {
            auto j = Json::parse(std::get<DeliverBatch>(step).json_array);
            for (std::size_t i = 0; i < j.size(); ++i)
                EXPECT_EQ(j[i]["seq"].get<std::size_t>(), total + i - 1)
                    << "channel 1 keeps its order";
            total += j.size();
        }
    }
    EXPECT_EQ(total, 31u);
}

// With a bound on what the page has been handed and not yet run, a flooding
// channel's messages wait in the host beyond it, while another channel's
// and an event go at once; each batch the page has run makes room again,
// and a batch of an older page frees nothing.
TEST(HostCore, AFloodWaitsBeyondWhatThePageHasNotRunAndOthersPassIt) {
    Harness h(1000);
    std::map<int, std::shared_ptr<Channel>> ch;
    h.dispatch = [&](AppRef, Call&& c) {
        ch[c.args.member("n")->to_json().get<int>()] =
            c.channel_of(c.args.member("onOutput")->to_json());
        c.answer->resolve(nullptr);
        return true;
    };
    h.post(op("event.listen", {{"event", "tick"}}));
    h.post(call("attach", {{"n", 1}, {"onOutput", {{"__vornishChannel", 1}}}}));
    h.post(call("attach", {{"n", 2}, {"onOutput", {{"__vornishChannel", 2}}}}));
    h.drain();
    const std::string text(400, 'x');
    for (int i = 0; i < 10; ++i) ch[1]->send(text);

    // Each drain's batches, as "id:seq" per channel message and "evt" per event.
    std::uint64_t epoch = 0;
    auto next = [&] {
        std::vector<std::string> got;
        for (auto& step : h.core->drain()) {
            auto& b = std::get<DeliverBatch>(step);
            epoch = b.epoch;
            for (auto& item : Json::parse(b.json_array))
                got.push_back(item["t"] == "evt" ? "evt"
                                                 : std::to_string(item["id"].get<int>()) + ":" +
                                                       std::to_string(item["seq"].get<int>()));
        }
        return got;
    };
    using V = std::vector<std::string>;
    // The bound is reached inside the third message: the rest waits.
    EXPECT_EQ(next(), (V{"1:0", "1:1", "1:2"}));
    EXPECT_EQ(next(), V{});
    ch[2]->send("echo");
    h.core->emit("tick", 1);
    EXPECT_EQ(next(), (V{"evt", "2:0"}));

    int wakes = h.wakes;
    h.core->delivered(epoch);  // the first batch ran
    EXPECT_GT(h.wakes, wakes);
    EXPECT_EQ(next(), (V{"1:3", "1:4", "1:5"}));
    h.core->delivered(epoch);  // the echo's
    EXPECT_EQ(next(), V{});

    // A new page: what the old one had not run counts no more; it has no
    // channels yet, so nothing is left to deliver.
    h.core->new_page();
    h.core->delivered(epoch);
    EXPECT_EQ(next(), V{});
}

TEST(HostCore, LargeQueuesAreDrainedInBoundedBatches) {
    Harness h;
    h.post(op("event.listen", {{"event", "big"}}));
    h.drain();
    std::string chunk(600 * 1024, 'x');
    for (int i = 0; i < 3; ++i) h.core->emit("big", chunk);
    int before = h.wakes;
    auto first = h.core->drain(1 << 20);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_GT(h.wakes, before);  // the rest waits for the next pass
    auto second = h.core->drain(1 << 20);
    ASSERT_EQ(second.size(), 1u);
    auto n = [](const DrainStep& s) {
        auto j = Json::parse(std::get<DeliverBatch>(s).json_array);
        return j.size();
    };
    EXPECT_EQ(n(first[0]) + n(second[0]), 3u);
    EXPECT_TRUE(h.core->drain().empty());
}

// Large messages (pastes) read in turn keep their own values: a value still
// held keeps its bytes while the next large message is read, and a shorter
// text read after a longer one sees nothing of the longer one's tail.
TEST(HostCore, LargeMessagesReadInTurnKeepTheirOwnValues) {
    auto bytes_text = [](std::size_t n, int salt) {
        std::string t = "[";
        for (std::size_t i = 0; i < n; ++i) {
            if (i) t += ',';
            t += std::to_string((i * 7 + salt) % 256);
        }
        return t;
    };
    // The bytes as read in place and as the reader sees them agree.
    auto bytes_of = [](const PageValue& v) {
        std::vector<std::uint8_t> out;
        vornish::proto::json::DocView bad;
        EXPECT_TRUE(v.view().byte_array(out, bad));
        if (auto in_place = v.bytes()) {
            EXPECT_TRUE(std::equal(in_place->begin(), in_place->end(), out.begin(), out.end()));
        }
        return out;
    };
    auto expected = [](std::size_t n, int salt) {
        std::vector<std::uint8_t> out(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = static_cast<std::uint8_t>((i * 7 + salt) % 256);
        return out;
    };
    constexpr std::size_t kLong = 600'000, kShort = 400'000;  // both well above 1 MiB of text
    std::string error;
    auto a = PageValue::parse(bytes_text(kLong, 1) + "]", error);
    ASSERT_TRUE(a) << error;
    auto b = PageValue::parse(bytes_text(kLong, 2) + "]", error);  // while `a` is held
    ASSERT_TRUE(b) << error;
    EXPECT_EQ(bytes_of(*a), expected(kLong, 1));
    a.reset();
    b.reset();
    // A shorter text that lacks its closing bracket, then with it.
    EXPECT_FALSE(PageValue::parse(bytes_text(kShort, 3), error));
    auto c = PageValue::parse(bytes_text(kShort, 3) + "]", error);
    ASSERT_TRUE(c) << error;
    EXPECT_EQ(bytes_of(*c), expected(kShort, 3));
    auto small = PageValue::parse("[1,2,3]", error);
    ASSERT_TRUE(small) << error;
    EXPECT_EQ(bytes_of(*small), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(bytes_of(*c), expected(kShort, 3));
}

// Long byte arrays in a large message are read apart from the rest, and the
// message reads exactly as the frame reader reads it whole: the same value,
// the same refusals, whatever the arrays hold and wherever they stand.
TEST(HostCore, LargeMessagesReadAsTheFrameReaderReadsThem) {
    // A long byte array; `sep` goes between its elements, `odd` into its
    // middle and `last` at its end.
    auto bytes = [](int salt, std::string_view sep = ",", std::string_view odd = "",
                    std::string_view last = "") {
        std::string t = "[";
        for (int i = 0; i < 30000; ++i) {
            if (i) t += sep;
            if (i == 15000) t += odd;
            t += std::to_string((i * 7 + salt) % 256);
        }
        return t + std::string(last) + "]";
    };
    const std::string a = bytes(1), b = bytes(2);
    auto nest = [](std::size_t levels, const std::string& inner) {
        return std::string(levels, '[') + inner + std::string(levels, ']');
    };
    const std::string cases[] = {
        R"({"k":"call","cmd":"input","args":{"surfaceId":"s_1","data":)" + a + "}}",
        a,
        bytes(3, " ,\n\t\r "),
        R"({"data":)" + a + R"(,"data":)" + b + R"(,"x":[)" + a + R"(,"s",)" + b + "]}",
        R"({"a":"[1,2,\"]\\","b\":c":)" + a + R"(,"\u00e9":"[3]"})",
        bytes(4, ",", "256,"),
        bytes(4, ",", "[3],"),
        bytes(4, ",", "\"x\","),
        bytes(4, ",", "-1,"),
        bytes(4, ",", "1.5,"),
        bytes(4, ",", "1e2,"),
        bytes(4, ",", "0,"),
        bytes(4, ",", "", ",256"),
        bytes(4, ",", "", ",0"),
        bytes(4, ",", "1000,"),
        bytes(4, ",", "", ",1000"),
        nest(126, a),
        "{ \"d\" :\n" + a + " , \"e\" : 1 }",
        // refused
        nest(127, a),
        "{" + a + ":1}",
        bytes(4, ",", "01,"),
        bytes(4, ",", "", ",01"),
        bytes(4, ",", "18446744073709551616,"),
        bytes(4, ",", "", ","),
        bytes(4, ",", ",,"),
        a + " x",
        "\xEF\xBB\xBF" + a,
        "{\"s\":\"\xff\",\"d\":" + a + "}",
        R"({"d":)" + a + R"(,"s":"unended)",
        R"({"d":)" + a + R"(,"d":)" + b,
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text.substr(0, 60) + " ... " + text.substr(text.size() - 30));
        vornish::proto::json::Parser whole;
        vornish::proto::json::DocView expected;
        std::string expected_error, error;
        const bool ok = whole.parse(text, expected, expected_error);
        auto v = PageValue::parse(text, error);
        ASSERT_EQ(v.has_value(), ok) << error;
        if (!ok) {
            EXPECT_EQ(error, expected_error);
            continue;
        }
        EXPECT_EQ(v->to_json(), Json(vornish::proto::json::to_json_value(expected)));
        EXPECT_EQ(v->kind(), expected.kind());
    }
    // The arrays a call reads come in place, the last of a repeated key.
    std::string error;
    auto v = PageValue::parse(cases[3], error);
    ASSERT_TRUE(v) << error;
    auto data = v->member("data");
    ASSERT_TRUE(data && data->bytes());
    EXPECT_EQ(Json(std::vector<std::uint8_t>(data->bytes()->begin(), data->bytes()->end())),
              Json::parse(b));
    EXPECT_EQ(data->kind(), vornish::proto::json::Kind::Array);
    EXPECT_FALSE(v->text_member("data"));
}
