// SIGKILL at random moments while workspaces change, then a restart on the
// same home: the state file always loads, and every change that had its
// quiet period before the kill is there.
#include <gtest/gtest.h>

#include <thread>

#include "reliability.hpp"
#include "vornish/test/daemon_fixture.hpp"

namespace vornish::reliability {
namespace {

using test::Client;
using test::DaemonProcess;
using test::TempHome;

// The debounce period, and room for the write itself and a busy machine.
constexpr auto kQuiet = 500ms;
// Together with kQuiet this makes 900 ms. A change followed by a shorter gap may come back after
// the kill but is not demanded, so lowering this value makes the test stricter about how fast a
// save must land.
constexpr auto kSaveAllowance = 400ms;

// What the state file keeps of the status answer: everything but whether a
// surface is running and its live state.
Json persisted_part(const Json& status) {
    // Groups are taken as they are. Each workspace is copied by value, so the caller's answer
    // stays untouched, and in the copy every surface is cut down to its "spec". All other
    // workspace keys stay in and take part in the comparison.
    Json out = {{"groups", status["groups"]}, {"workspaces", Json::array()}};
    for (Json ws : status["workspaces"]) {
        Json surfaces = Json::object();
        for (auto& [sid, view] : ws["surfaces"].items()) surfaces[sid] = view["spec"];
        ws["surfaces"] = surfaces;
        out["workspaces"].push_back(ws);
    }
    return out;
}

// With the error_code form a folder that does not exist yet gives an empty list instead of an
// exception, which the very first start may need.
std::vector<fs::path> set_aside_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().find(".corrupt-") != std::string::npos)
            out.push_back(e.path());
    return out;
}

// One state after a change, and when its answer came.
struct Known {
    Json state;
    // Taken when the change's answer arrived, before the status request that fetched the state, so
    // the quiet time is counted from the change itself.
    SteadyClock::time_point at;
    std::string what;
};

// The home belongs to the fixture while the daemons belong to the rounds, so each start finds what
// the killed one left on disk. The counters only go up, which keeps daemon names and project
// folders distinct across rounds.
class Crash : public ::testing::Test {
protected:
    TempHome home_;
    int starts_ = 0;
    int folders_ = 0;

    std::unique_ptr<DaemonProcess> start() {
        auto d = std::make_unique<DaemonProcess>(home_, std::vector<std::string>{},
                                                 std::vector<std::pair<std::string, std::string>>{},
                                                 "daemon" + std::to_string(starts_++));
        // EXPECT, since a fatal assertion cannot return from a function that has a result. The
        // rounds therefore assert wait_listening() again themselves.
        EXPECT_TRUE(d->wait_listening()) << d->err();
        return d;
    }
    fs::path new_folder() {
        fs::path p = home_.path() / ("project-" + std::to_string(folders_++));
        fs::create_directories(p);
        return p;
    }
};

TEST_F(Crash, KillAtRandomMomentsKeepsEverySettledChange) {
    auto rng = rng_for(2000);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // The list must not be empty: size() - 1 would wrap around and the index would run past the
    // end. The branches below check for this before they pick.
    auto pick = [&](const std::vector<std::string>& v) {
        return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
    };

    // States the restarted daemon may show: any at or after the last settled one.
    std::vector<Json> allowed = {
        persisted_part(Json{{"groups", Json::array()}, {"workspaces", Json::array()}})};
    int settled_checks = 0, kills_mid_save = 0, bursts = 0, changes_total = 0;
    int restored_newest = 0, restored_older = 0;
    // The last round, for the report of a state that should not have come back.
    std::vector<std::string> history;
    std::vector<Json> history_states;
    // Reads allowed, history and history_states by reference as the previous kill left them, so it
    // has to run before the end of a round refills them. The front of allowed is the last settled
    // state, from which the difference is shown.
    auto explain = [&](const Json& loaded) {
        std::string out =
            "the restarted daemon shows a state the kill does not allow.\n"
            "The last round's changes:\n";
        for (std::size_t i = 0; i < history.size(); ++i) {
            out += "  " + std::to_string(i) + ": " + history[i];
            if (history_states[i] == loaded) out += "  <- equal to what came back";
            out += "\n";
        }
        out += "Difference from the last settled state: " +
               Json::diff(allowed.front(), loaded).dump() + "\n";
        return out;
    };

    // A round first checks the previous round's kill, then makes changes, kills the daemon and
    // works out which states the next start may show. The last kill is checked after the loop.
    for (int round = 0; round < budget().crash_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto daemon = start();
        ASSERT_TRUE(daemon->wait_listening());
        // Looked at apart from the state: a daemon that put a bad file aside and began empty could
        // otherwise pass whenever the empty state is allowed.
        auto aside = set_aside_files(home_.path() / ".vornish");
        ASSERT_TRUE(aside.empty()) << "the state file did not load: " << aside.front();

        Client c(home_.sock());
        auto status = c.request("status");
        ASSERT_TRUE(status.ok()) << status.res.body;
        Json loaded = persisted_part(status.data());
        auto match = std::find(allowed.begin(), allowed.end(), loaded);
        bool found = match != allowed.end();
        // Round 0 follows no kill and is not counted. If equal states occur in allowed, the search
        // stops at the first, so the restart counts as an older one; the numbers only go into the
        // closing printout.
        if (found && round > 0) (match + 1 == allowed.end() ? restored_newest : restored_older)++;
        ASSERT_TRUE(found) << explain(loaded);
        ++settled_checks;

        // Entry 0 came from disk and needs no quiet period. From here on known is one entry longer
        // than next_sent, until the kill adds the last time.
        std::vector<Known> known = {{loaded, SteadyClock::now(), "loaded"}};
        // The answer time of each change, and when the next one was sent.
        std::vector<SteadyClock::time_point> next_sent;

        // A failed ASSERT in these lambdas leaves only the lambda, not the test, which is why the
        // step loop asks HasFatalFailure() at its top.
        auto refresh = [&](const std::string& what, SteadyClock::time_point answered) {
            auto s = c.request("status");
            ASSERT_TRUE(s.ok());
            known.push_back({persisted_part(s.data()), answered, what});
        };
        auto change = [&](const std::string& cmd, const Json& args) {
            // Taken before sending, while the matching "at" is taken after an answer. The measured
            // gap is thus never longer than the quiet the daemon really had, and a slow machine
            // cannot make the test demand too much.
            next_sent.push_back(SteadyClock::now());
            auto r = c.request(cmd, args);
            ASSERT_TRUE(r.ok()) << cmd << " " << args.dump() << ": " << r.res.body;
            refresh(cmd, SteadyClock::now());
            ++changes_total;
        };

        const int steps = uniform(2, 10);
        bool killed_mid_burst = false;
        for (int step = 0; step < steps && !killed_mid_burst; ++step) {
            if (HasFatalFailure()) return;
            // A reference into known, which change() and refresh() append to and may reallocate.
            // Read everything needed from it before calling either.
            const Json& now = known.back().state;
            std::vector<std::string> workspaces, surfaces, groups;
            for (const auto& ws : now["workspaces"]) {
                workspaces.push_back(ws["id"]);
                for (auto& [sid, spec] : ws["surfaces"].items()) surfaces.push_back(sid);
            }
            for (const auto& g : now["groups"]) groups.push_back(g["id"]);

            // A branch whose size condition fails passes its number on to a later one. For
            // example, 50 without any group becomes a preset or split if there are fewer than 10
            // surfaces, and 75 with only two workspaces becomes a burst. The first branch opens
            // workspaces until there are two, so picking one below is always possible.
            int what = uniform(0, 99);
            if (workspaces.size() < 2 || (what < 12 && workspaces.size() < 6)) {
                change("open", Json{{"path", new_folder().string()}});
            } else if (what < 35) {
                change("set_workspace_meta",
                       Json{{"workspace_id", pick(workspaces)},
                            {"name", "ws-" + std::to_string(round) + "-" + std::to_string(step)}});
            } else if (what < 42) {
                change("set_workspace_meta",
                       Json{{"workspace_id", pick(workspaces)}, {"pinned", uniform(0, 1) == 1}});
            } else if (what < 48) {
                change("create_group",
                       Json{{"name", "g" + std::to_string(round)}, {"color", "red"}});
            } else if (what < 53 && !groups.empty()) {
                change("set_workspace_meta",
                       Json{{"workspace_id", pick(workspaces)}, {"group_id", pick(groups)}});
            } else if (what < 65 && surfaces.size() < 10) {
                const std::string ws = pick(workspaces);
                std::vector<std::string> own;
                for (const auto& w : now["workspaces"])
                    if (w["id"] == ws)
                        for (auto& [sid, spec] : w["surfaces"].items()) own.push_back(sid);
                // A split needs an existing surface to start from, so a workspace without one gets
                // a preset instead.
                if (own.empty()) {
                    change("apply_preset", Json{{"workspace_id", ws},
                                                {"preset_id", uniform(0, 1) ? "1" : "2lr"},
                                                {"slots", Json::array()}});
                } else {
                    change("split_surface", Json{{"surface_id", pick(own)},
                                                 {"dir", uniform(0, 1) ? "right" : "down"}});
                }
            } else if (what < 72 && !surfaces.empty()) {
                change("close", Json{{"surface_id", pick(surfaces)}});
            } else if (what < 77 && workspaces.size() > 2) {
                change("close_workspace", Json{{"workspace_id", pick(workspaces)}});
            } else if (what < 85) {
                // Many changes at once, pipelined: the last one is what must stay.
                ++bursts;
                const std::string ws = pick(workspaces);
                const int n = uniform(70, 200);
                std::string bytes;
                std::vector<std::uint64_t> ids;
                // One time for the whole burst, matching the single entry refresh() adds after it;
                // one per request would shift next_sent against known.
                next_sent.push_back(SteadyClock::now());
                for (int i = 0; i < n; ++i) {
                    std::uint64_t id = 1'000'000 + static_cast<std::uint64_t>(i);
                    ids.push_back(id);
                    bytes += frame(request_body(id, "set_workspace_meta",
                                                Json{{"workspace_id", ws},
                                                     {"name", "burst-" + std::to_string(round) +
                                                                  "-" + std::to_string(i)}}));
                }
                c.send_raw(bytes);
                if (uniform(0, 3) == 0) {
                    // Killed while the burst is being handled.
                    std::this_thread::sleep_for(std::chrono::milliseconds(uniform(0, 20)));
                    // No state of this burst goes into known. The kill comes within about 20 ms,
                    // well inside the quiet period, so a name from the middle of the burst is not
                    // accepted after the restart.
                    killed_mid_burst = true;
                    break;
                }
                std::size_t got = 0;
                // All answers must be in before refresh(), or the recorded state and time could
                // belong to an earlier request of the burst.
                while (got < ids.size()) {
                    auto f = c.wait_for([](const test::Frame& f) { return f.is_res(); }, 30s);
                    ASSERT_TRUE(f) << "burst answer missing";
                    ASSERT_TRUE(f->json.value("ok", false)) << f->body;
                    ++got;
                }
                refresh("burst of " + std::to_string(n), SteadyClock::now());
                changes_total += n;
            } else {
                change("set_workspace_meta",
                       Json{{"workspace_id", pick(workspaces)}, {"unread", uniform(0, 1) == 1}});
            }
            // The last step has no gap of its own; the wait before the kill is drawn separately
            // below.
            if (step + 1 == steps) break;
            // The gap before the next change: none, short, or long enough to save.
            int gap = uniform(0, 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(gap == 0   ? uniform(0, 80)
                                                                  : gap == 1 ? uniform(100, 450)
                                                                             : uniform(550, 1100)));
        }
        if (!killed_mid_burst) {
            // The kill: right away, before the period ends, while saving, or well after.
            int roll = uniform(0, 99);
            // Out of 100 rolls, 15 kill at once, 25 before the period ends, 40 around the save and
            // 20 late. The late waits start at 900 ms, the settled limit, so after them only the
            // newest state is accepted.
            int when = roll < 15 ? 0 : roll < 40 ? 1 : roll < 80 ? 2 : 3;
            int ms = when == 0   ? uniform(0, 50)
                     : when == 1 ? uniform(100, 480)
                     : when == 2 ? uniform(480, 800)
                                 : uniform(900, 1500);
            if (when == 2) ++kills_mid_save;
            auto until =
                std::max(SteadyClock::now(), known.back().at) + std::chrono::milliseconds(ms);
            std::this_thread::sleep_until(until);
        }
        // Read before the signal goes out, so the time the kill takes does not count as quiet.
        const auto kill_at = SteadyClock::now();
        daemon->kill_hard();
        next_sent.push_back(kill_at);

        // Settled: the change answered, then quiet until the next one (or the kill).
        // next_sent[i] is the send time of the change that followed known[i].
        std::size_t settled = 0;
        // No early exit, because the latest settled change wins. With gaps of 950, 200 and 400 ms
        // after changes 1, 2 and 3, settled is 1 and the states 1, 2 and 3 are all allowed.
        for (std::size_t i = 1; i < known.size(); ++i)
            if (next_sent[i] - known[i].at >= kQuiet + kSaveAllowance) settled = i;
        allowed.clear();
        for (std::size_t i = settled; i < known.size(); ++i) allowed.push_back(known[i].state);
        history.clear();
        for (std::size_t i = 0; i < known.size(); ++i)
            history.push_back(known[i].what + ", then quiet for " +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 next_sent[i] - known[i].at)
                                                 .count()) +
                              " ms" + (i == settled ? " (the last settled)" : ""));
        // Kept the same length as history, since explain() uses one index for both.
        history_states.clear();
        for (const auto& k : known) history_states.push_back(k.state);
    }

    // A last start: the file loads and holds what the last round settled.
    auto daemon = start();
    EXPECT_TRUE(set_aside_files(home_.path() / ".vornish").empty());
    Client c(home_.sock());
    Json loaded = persisted_part(c.request("status").data());
    EXPECT_TRUE(std::find(allowed.begin(), allowed.end(), loaded) != allowed.end())
        << explain(loaded);
    // The final start adds one to the restarts checked but is not sorted into newest or older, so
    // those two add up to one less than the rounds.
    std::printf(
        "crash: %d rounds, %d changes (%d pipelined bursts), %d kills in the save window, "
        "%d restarts checked; restarted with the newest state %d times, with an older "
        "one the kill allowed %d times\n",
        budget().crash_rounds, changes_total, bursts, kills_mid_save, settled_checks + 1,
        restored_newest, restored_older);
    // This daemon is ended in the orderly way, so here the exit status can be checked too.
    EXPECT_TRUE(c.request("shutdown").ok());
    EXPECT_EQ(daemon->wait_exit(), 0);
}

}  // namespace
}  // namespace vornish::reliability
