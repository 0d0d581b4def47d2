// Hostile and slow connections next to ordinary ones: broken, oversized and
// trickled frames, and a client that stops reading heavy output, never keep
// the daemon from serving the others; text of every kind it accepts loads
// again after a restart.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "reliability.hpp"
#include "vornish/test/daemon_fixture.hpp"

namespace vornish::reliability {
namespace {

using test::Client;
using test::DaemonTest;

// Answered at all, within a bound no healthy daemon comes near.
constexpr auto kPrompt = 5s;

// Adds to the daemon fixture a background prober, which these tests run beside their awkward
// clients to see whether an ordinary connection is still served meanwhile.
class Frames : public DaemonTest {
protected:
    // A client that keeps asking for health and notes the slowest answer.
    struct Prober {
        // Set by the test thread and read by the prober's. It is looked at between requests, so a
        // request under way runs to its answer or to kPrompt first.
        std::atomic<bool> stop{false};
        std::atomic<long> slowest_ms{0};
        // `answered` counts ok answers. `missing` reaches 1 at most, because the thread ends at
        // its first failure.
        std::atomic<int> answered{0}, missing{0};
        std::thread t;
        // Call once per Prober. The path is captured by value so the thread never depends on the
        // caller's argument staying alive; `this` is captured too, so the Prober must outlive the
        // thread, which its destructor sees to.
        void start(const fs::path& sock) {
            t = std::thread([this, sock] {
                FastClient c(sock);
                while (!stop) {
                    auto sent = SteadyClock::now();
                    auto r = c.request("health", std::nullopt, kPrompt);
                    // An empty result covers both a timeout and a lost connection. An answer that
                    // is not ok counts as missing as well.
                    if (!r || !r->value("ok", false)) {
                        ++missing;
                        return;
                    }
                    ++answered;
                    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  SteadyClock::now() - sent)
                                  .count();
                    // A plain compare and store is enough, as this thread is the sole writer.
                    if (ms > slowest_ms) slowest_ms = ms;
                    std::this_thread::sleep_for(20ms);
                }
            });
        }
        // Joins the thread, so counters read afterwards are final. A second call does nothing
        // more, which lets a test finish early and the destructor call it again.
        void finish() {
            stop = true;
            if (t.joinable()) t.join();
        }
        // A failed ASSERT returns from the test early. Without this join, destroying a running
        // std::thread would terminate the whole test program.
        ~Prober() { finish(); }
    };
};

TEST_F(Frames, HostileConnectionsLeaveOthersServed) {
    Prober probe;
    probe.start(home_.sock());
    auto rng = rng_for(4000);

    // 200,000 levels in 400,000 bytes: code that recurses once per level, while parsing or while
    // freeing the result, would need as many stack frames.
    const std::string deep_array = std::string(200'000, '[') + std::string(200'000, ']');
    // Each level adds five opening bytes and one closing byte, so 100,000 levels around the inner
    // 1 make 600,001 bytes.
    const std::string deep_object = [] {
        std::string s;
        for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(100'000, '}');
        return s;
    }();
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Splices `args` in as text rather than building it with Json, so bytes that are not valid
    // JSON reach the wire unchanged.
    auto req = [](const std::string& args) {
        return frame(R"({"kind":"req","id":7,"cmd":{"cmd":"open","args":)" + args + "}}");
    };
    // Literals that hold NUL bytes state their length, because a std::string made from a plain
    // pointer stops at the first NUL: the NUL case would keep 14 of its 22 bytes. The oversized
    // prefix reads as 16,777,217 in either byte order, while just 1 MiB follows it.
    std::vector<Case> cases = {
        {"deep array in an argument", req(R"({"path":)" + deep_array + "}")},
        {"deep object in an argument", req(R"({"path":)" + deep_object + "}")},
        {"deep array as the body", frame(deep_array)},
        {"raw byte 0xff in a string", req("{\"path\":\"/tmp/\xff\"}")},
        {"NUL byte in the body", frame(std::string("{\"kind\":\"req\",\0\"id\":1}", 22))},
        {
            "huge id",
            frame(R"({"kind":"req","id":123456789012345678901234567890,"cmd":{"cmd":"health"}})"),
        },
        {"negative id", frame(R"({"kind":"req","id":-1,"cmd":{"cmd":"health"}})")},
        {"length beyond the limit, body following",
         std::string("\x01\x00\x00\x01", 4) + std::string(1 << 20, ' ')},
        {"length prefix only, then the end", std::string("\x00\x00\x10\x00", 4)},
        {
            "half a frame, then the end",
            frame(R"({"kind":"req","id":1,"cmd":{"cmd":"health"}})").substr(0, 20),
        },
        {"two frames in one write, the second broken",
         frame(R"({"kind":"req","id":1,"cmd":{"cmd":"health"}})") + frame("{oops")},
    };
    // Each case has a connection of its own, and health is then asked over a new one, so a failure
    // names the case that caused it and shows whether the daemon still accepts clients.
    for (const auto& k : cases) {
        FastClient c(home_.sock());
        ASSERT_TRUE(c.connected()) << k.name;
        c.send_raw(k.bytes);
        // Ends the stream while keeping the read side open. For the truncated cases this tells the
        // daemon that the rest is not coming, and wait_closed can still see the daemon close.
        c.end_writing();
        // An answer to a good frame before it may come; then the daemon closes.
        EXPECT_TRUE(c.wait_closed(30s)) << k.name << ": connection left open";
        ASSERT_TRUE(connect()->request("health").ok()) << "daemon down after: " << k.name;
    }

    // Then a crowd of random garbage at once.
    std::vector<std::thread> crowd;
    std::atomic<int> sent{0};
    for (int t = 0; t < 8; ++t) {
        // Drawn here, not in the thread, so the generator is not shared and each thread's bytes
        // depend on the seed alone, whatever the scheduling.
        std::uint64_t salt = rng();
        crowd.emplace_back([&, salt] {
            std::mt19937_64 r(salt);
            for (int i = 0; i < 40; ++i) {
                FastClient c(home_.sock());
                // 0 to 4095 bytes, so an empty body, framed or not, is among the possible inputs.
                std::string junk(r() % 4096, '\0');
                for (auto& ch : junk) ch = static_cast<char>(r());
                // Half of them look like a frame of the right length.
                if (r() % 2) junk = frame(junk);
                // The result is ignored: the daemon may close on the junk before all of it is
                // written.
                c.send_raw(junk);
                ++sent;
                // About one connection in four lingers for 0 to 49 ms; the others close at once,
                // with any answer left unread.
                if (r() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(r() % 50));
            }
        });
    }
    for (auto& t : crowd) t.join();
    probe.finish();
    std::printf(
        "frames: %zu crafted cases, %d random ones; %d health answers meanwhile, "
        "slowest %ld ms\n",
        cases.size(), sent.load(), probe.answered.load(), probe.slowest_ms.load());
    EXPECT_EQ(probe.missing.load(), 0)
        << "a health request went unanswered for " << kPrompt.count() << "s";
    EXPECT_TRUE(connect()->request("health").ok());
    EXPECT_FALSE(daemon_->wait_exit(0ms)) << daemon_->err();
}

TEST_F(Frames, TrickledFramesAreReadWhileOthersAreServed) {
    Prober probe;
    probe.start(home_.sock());
    // Three requests, one byte at a time, the prefixes included.
    Client slow(home_.sock());
    std::string bytes;
    // The frames are joined into one stream, so the daemon must find each boundary itself from
    // bytes that come singly.
    for (std::uint64_t id : {11, 12, 13}) bytes += frame(request_body(id, "health"));
    const auto started = SteadyClock::now();
    for (char ch : bytes) {
        slow.send_raw(std::string(1, ch));
        std::this_thread::sleep_for(8ms);
    }
    // Takes frames in arrival order, so the answers must come in the order of the requests. The
    // default id 0 matches none of the three, so an answer without an id fails too.
    for (std::uint64_t id : {11, 12, 13}) {
        auto f = slow.next(30s);
        ASSERT_TRUE(f) << "no answer to trickled request " << id;
        EXPECT_EQ(f->json.value("id", std::uint64_t(0)), id);
        EXPECT_TRUE(f->json.value("ok", false));
    }
    probe.finish();
    std::printf(
        "frames: %zu bytes trickled over %.1fs; %d health answers meanwhile, slowest %ld ms\n",
        bytes.size(), std::chrono::duration<double>(SteadyClock::now() - started).count(),
        probe.answered.load(), probe.slowest_ms.load());
    EXPECT_EQ(probe.missing.load(), 0);
    // `missing` alone would stay 0 if each answer took just under five seconds; a minimum count
    // rules that out.
    EXPECT_GT(probe.answered.load(), 10);
}

// A client that attaches to a surface printing without pause and then
// neither reads nor asks: it loses output, the others do not wait for it,
// and the daemon's memory does not follow the output it cannot deliver.
TEST_F(Frames, ReaderThatStopsOnHeavyOutputHoldsNobody) {
    // How the stopped reader ends its silence. Both rounds use the same surface, so the second
    // also shows that it outlived the abrupt disconnect of the first.
    enum class Then { Disconnects, ReadsAgain };
    auto setup = connect();
    auto open = setup->request("open", Json{{"path", new_folder().string()}});
    ASSERT_TRUE(open.ok());
    auto made = setup->request("new_surface",
                               Json{{"workspace_id", open.data()["workspace_id"]},
                                    {"command", "/bin/sh"},
                                    {"args",
                                     {"-c",
                                      "while :; do echo \"flood $$ "
                                      "..............................................\"; done"}},
                                    {"cols", 80},
                                    {"rows", 24}});
    ASSERT_TRUE(made.ok()) << made.res.body;
    const std::string sid = made.data()["surface_id"];
    const pid_t pid = daemon_->pid();

    for (Then then : {Then::Disconnects, Then::ReadsAgain}) {
        SCOPED_TRACE(then == Then::Disconnects ? "disconnects" : "reads again");
        // Held by pointer so that one round can close the connection midway with reset().
        auto slow = std::make_unique<Client>(home_.sock());
        // The last read from `slow` until the round's end; from here its output piles up.
        ASSERT_TRUE(slow->request("attach", Json{{"surface_id", sid}}).ok());
        std::this_thread::sleep_for(1s);  // its socket and queue fill up
        // Taken after the pause, so what the daemon already holds for the stopped reader is part
        // of the baseline and not counted as growth.
        const long rss_start = rss_kib(pid).value_or(0);

        Prober probe;
        probe.start(home_.sock());
        // Another client attached to the same surface keeps getting its output.
        FastClient watcher(home_.sock());
        ASSERT_TRUE(watcher.ok(watcher.send("attach", Json{{"surface_id", sid}})));
        long rss_max = rss_start;
        const auto until = SteadyClock::now() + budget().slow_reader;
        // pump waits at most 100 ms for output, so memory is sampled throughout the period and not
        // just at its end.
        while (SteadyClock::now() < until) {
            watcher.pump(100ms);
            rss_max = std::max(rss_max, rss_kib(pid).value_or(0));
        }
        const auto frames_seen = watcher.output_frames();
        EXPECT_GT(frames_seen, 10u) << "the other attached client got no output";
        probe.finish();
        EXPECT_EQ(probe.missing.load(), 0) << "a request waited for the reader that stopped";
        EXPECT_GT(probe.answered.load(), 10);
        std::printf(
            "frames: stopped reader (%s): %d health answers, slowest %ld ms; the other "
            "reader got %llu output frames; RSS %ld -> max %ld MiB\n",
            then == Then::Disconnects ? "then disconnects" : "then reads again",
            probe.answered.load(), probe.slowest_ms.load(), (unsigned long long)frames_seen,
            rss_start / 1024, rss_max / 1024);
        // Both figures are in KiB, so the allowance is 64 MiB: a start of 20,480 permits a peak of
        // 86,016.
        EXPECT_LE(rss_max, rss_start + 64 * 1024) << "memory follows the undelivered output";

        if (then == Then::Disconnects) {
            // Closes without a detach, leaving the daemon to drop the attachment itself.
            slow.reset();
        } else {
            // It reads what was kept for it, and is then served like anyone.
            auto health = slow->request("health");
            EXPECT_TRUE(health.ok()) << "the reader that resumed got no answer";
            ASSERT_TRUE(slow->request("detach", Json{{"surface_id", sid}}).ok());
        }
        // Everything is as before: requests, and output to a new attachment.
        auto fresh = connect();
        ASSERT_TRUE(fresh->request("health").ok());
        ASSERT_TRUE(fresh->request("attach", Json{{"surface_id", sid}}).ok());
        EXPECT_TRUE(output_contains(*fresh, sid, "flood", 15s));
        // The watcher has not read since the sampling loop, so ok() first works through the output
        // waiting for it, within its default 30 seconds.
        ASSERT_TRUE(watcher.ok(watcher.send("detach", Json{{"surface_id", sid}})));
    }
}

// Whatever text a request may carry, the state file written from it loads
// again: a name the daemon accepted is never what makes it set the file aside.
// Programs that never read their input, flooded by several clients at once:
// every request is answered promptly (input beyond a surface's backlog is
// refused), health keeps coming, and closing ends every program.
TEST_F(Frames, ProgramsThatNeverReadHoldNobody) {
    Prober probe;
    probe.start(home_.sock());
    auto c = connect();
    std::string ws =
        c->request("open", Json{{"path", new_folder().string()}}).data()["workspace_id"];
    // Filled before the flood threads start and not changed afterwards, so they read it without a
    // lock.
    std::vector<std::string> stuck;
    // One program's terminal is in raw mode without echo, the other's keeps the mode it was given,
    // so input backs up under both. `exec` replaces the shell, leaving the sleep itself as the
    // process that close must end.
    for (const char* script : {"stty raw -echo; exec sleep 1000", "exec sleep 1000"}) {
        auto made = c->request("new_surface", Json{{"workspace_id", ws},
                                                   {"command", "sh"},
                                                   {"args", {"-c", script}},
                                                   {"cols", 80},
                                                   {"rows", 24}});
        ASSERT_TRUE(made.ok()) << made.res.body;
        stuck.push_back(made.data()["surface_id"]);
    }
    auto rng = rng_for(4100);
    // `late` counts threads that gave up, since each one stops at its first unanswered request.
    std::atomic<int> answered{0}, refused{0}, late{0};
    std::vector<std::thread> floods;
    for (int t = 0; t < 4; ++t) {
        std::uint64_t salt = rng();
        floods.emplace_back([&, salt] {
            std::mt19937_64 r(salt);
            FastClient f(home_.sock());
            // 1 MiB becomes 1,398,104 base64 characters. Encoding it once per thread keeps that
            // work out of the request loop.
            const std::string big = test::base64(std::string(1 << 20, 'a'));
            for (int i = 0; i < 40; ++i) {
                const std::string& sid = stuck[r() % stuck.size()];
                std::optional<Json> res;
                // Of 160 requests about 40 carry the large input, some 20 MiB for each surface.
                // Attach and resize are mixed in to show that a full backlog does not delay them
                // either.
                switch (r() % 4) {
                    case 0:
                        res =
                            f.request("input", Json{{"surface_id", sid}, {"bytes", big}}, kPrompt);
                        break;
                    case 1:
                        res = f.request("attach", Json{{"surface_id", sid}}, kPrompt);
                        break;
                    case 2:
                        // Widths run from 40 to 119 columns.
                        res = f.request(
                            "resize",
                            Json{{"surface_id", sid}, {"cols", 40 + r() % 80}, {"rows", 24}},
                            kPrompt);
                        break;
                    default:
                        res = f.request("input", Json{{"surface_id", sid}, {"bytes", "eA=="}},
                                        kPrompt);
                }
                // Stopping here keeps a stuck daemon from costing five seconds for each of the
                // remaining requests.
                if (!res) {
                    ++late;
                    return;
                }
                ++answered;
                // A full backlog is the one refusal allowed, so a repeated attach or a resize that
                // fails for another reason fails the test.
                if (!res->value("ok", false)) {
                    ++refused;
                    EXPECT_EQ((*res)["error"],
                              (Json{{"code", "BAD_REQUEST"}, {"msg", "input backlog full"}}))
                        << res->dump().substr(0, 200);
                }
            }
        });
    }
    for (auto& t : floods) t.join();
    // An exit may come in ahead of a later close's reply: those count too.
    std::set<std::string> ended;
    for (const auto& sid : stuck) {
        auto closed = c->request("close", Json{{"surface_id", sid}});
        ASSERT_TRUE(closed.ok());
        // `before` holds the frames that came ahead of this reply. The first surface's exit can be
        // among those of the second close, and waiting for it later would miss it.
        for (const auto& f : closed.before)
            if (f.is_evt("exit")) ended.insert(f.json["data"]["surface_id"].get<std::string>());
    }
    // Each wait has its own 15 seconds. On a timeout the loop ends, and the size check below
    // reports the failure.
    while (ended.size() < stuck.size()) {
        auto f = c->wait_for([](const test::Frame& f) { return f.is_evt("exit"); }, 15s);
        if (!f) break;
        ended.insert(f->json["data"]["surface_id"].get<std::string>());
    }
    probe.finish();
    std::printf(
        "frames: %d requests to programs that never read answered, %d inputs refused; "
        "%d health answers meanwhile, slowest %ld ms\n",
        answered.load(), refused.load(), probe.answered.load(), probe.slowest_ms.load());
    EXPECT_EQ(late.load(), 0) << "a request to a stuck surface went unanswered";
    // Without a refusal the run would not have reached the case it is about, however prompt the
    // answers.
    EXPECT_GT(refused.load(), 0) << "the backlogs never filled";
    EXPECT_EQ(ended.size(), stuck.size()) << "close left a program running";
    EXPECT_EQ(probe.missing.load(), 0)
        << "a health request went unanswered for " << kPrompt.count() << "s";
}

TEST_F(Frames, AcceptedTextOfAnyKindSurvivesARestart) {
    auto c = connect();
    struct Case {
        const char* name;
        std::string json_text;  // as it goes inside the quotes on the wire
    };
    std::vector<Case> cases = {
        {"NUL", "a\\u0000b"},
        {"control characters", "\\u0001\\u001f\\t\\n\\r\\b\\f"},
        {"quote and backslash", "\\\"\\\\"},
        {"lone high surrogate", "x\\ud800y"},
        {"lone low surrogate", "x\\udfffy"},
        {"reversed pair", "\\udc00\\ud800"},
        {"pair", "\\ud83d\\ude00"},
        {"raw four-byte character", "\xf0\x9f\x98\x80"},
        {"DEL and C1", "\x7f\xc2\x80\xc2\x9f"},
    };
    // Keeps the name as the daemon reports it, not as sent, so a daemon that alters a name on
    // acceptance passes as long as the altered form survives the restart.
    std::map<std::string, Json> accepted;  // workspace id -> the name as answered back
    for (const auto& k : cases) {
        auto open = c->request("open", Json{{"path", new_folder().string()}});
        ASSERT_TRUE(open.ok());
        std::string ws = open.data()["workspace_id"];
        std::uint64_t id = 500;
        // Assembled by hand so each escape goes out exactly as spelled in the table, lone
        // surrogates included.
        c->send_frame(
            R"({"kind":"req","id":500,"cmd":{"cmd":"set_workspace_meta","args":{"workspace_id":")" +
            ws + R"(","name":")" + k.json_text + R"("}}})");
        // Consumes the answer before the next case, which lets each case reuse id 500.
        auto f = c->wait_for([&](const test::Frame& f) {
            return f.is_res() && f.json.value("id", std::uint64_t(0)) == id;
        });
        if (!f) {
            // Refused by closing the connection: acceptable, but nothing changed.
            c = connect();
            continue;
        }
        if (!f->json.value("ok", false)) {
            std::printf("frames: name %s refused: %s\n", k.name, f->body.c_str());
            continue;
        }
        auto status = c->request("status");
        for (const auto& w : status.data()["workspaces"])
            if (w["id"] == ws) accepted[ws] = w["name"];
    }
    std::printf("frames: %zu of %zu names accepted\n", accepted.size(), cases.size());
    // Leaves time for the last accepted name to reach the state file before the daemon is
    // restarted.
    std::this_thread::sleep_for(1500ms);  // saved
    c.reset();
    restart_hard();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data(), ec))
        EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos)
            << "the state file was set aside: " << e.path();
    c = connect();
    auto status = c->request("status");
    ASSERT_TRUE(status.ok());
    std::map<std::string, Json> loaded;
    // Keeps just the workspaces whose names were accepted, since those of refused cases are listed
    // too.
    for (const auto& w : status.data()["workspaces"])
        if (accepted.count(w["id"])) loaded[w["id"]] = w["name"];
    // Compares ids as well as names, so a workspace lost in the restart fails just like a changed
    // name.
    EXPECT_EQ(loaded, accepted);
}

}  // namespace
}  // namespace vornish::reliability
