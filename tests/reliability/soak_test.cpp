// Many clients against many busy surfaces for a long while: every request is
// answered, the daemon's memory and descriptors level off, and it still ends
// cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "reliability.hpp"
#include "vornish/test/daemon_fixture.hpp"

namespace vornish::reliability {
namespace {

using test::DaemonTest;

// Starts 50 shell surfaces that print without end in one daemon, then lets 20 client threads send
// randomly chosen requests over short-lived connections while the main thread samples the daemon's
// memory and descriptor count about once a second. The threads share a stop flag, atomic counters
// and a mutex-guarded failure list. The order matters: surfaces first, then a settled descriptor
// baseline, then the clients, and the checks only after every thread is joined. Those checks cover
// unanswered or refused requests, the trend in memory, leftover descriptors, surfaces still
// running and the exit status after a shutdown request.
constexpr int kClients = 20;
constexpr int kWorkspaces = 10;
constexpr int kSurfacesPerWorkspace = 5;
// Far beyond any normal answer time: only a lost or stuck request reaches it.
constexpr auto kAnswerBound = 30s;

// A full scrollback first, so that the daemon's memory reaches its level at
// once; then bursts of lines with short pauses: steady output without a
// process per line.
const char* kOutputLoop =
    "yes 'soak prefill ................................................................' "
    "| head -n 11000; n=0; while :; do i=0; while [ $i -lt 100 ]; do "
    "echo \"soak $$ line $n.$i ................................................\"; "
    "i=$((i+1)); done; n=$((n+1)); sleep 0.1; done";

// One reading of the daemon, with the time in seconds since the clients started. It is filled by
// position, so the order of the fields matters.
struct Sample {
    double at_s;
    long rss_kib;
    int fds;
};

class Soak : public DaemonTest {};

TEST_F(Soak, ManyClientsManySurfacesEveryRequestAnsweredMemoryLevelsOff) {
    const auto& b = budget();
    std::printf("soak: %d clients, %d surfaces, %llds\n", kClients,
                kWorkspaces * kSurfacesPerWorkspace, static_cast<long long>(b.soak.count()));

    // The surfaces, each printing without pause.
    std::vector<std::string> surfaces;
    {
        // Scoped to this block so that the set-up connection is closed before the descriptor
        // baseline is taken.
        auto setup = connect();
        for (int w = 0; w < kWorkspaces; ++w) {
            auto open = setup->request("open", Json{{"path", new_folder().string()}});
            ASSERT_TRUE(open.ok()) << open.res.body;
            std::string ws = open.data()["workspace_id"];
            Json cmd = {{"command", "/bin/sh"}, {"args", {"-c", kOutputLoop}}};
            Json args = cmd;
            args.update({{"workspace_id", ws}, {"cols", 80}, {"rows", 24}});
            auto first = setup->request("new_surface", args);
            ASSERT_TRUE(first.ok()) << first.res.body;
            std::string last = first.data()["surface_id"];
            surfaces.push_back(last);
            // Each split targets the surface made just before it, alternating direction: s = 1 and
            // 3 go right, 2 and 4 go down. With the first surface that makes five per workspace.
            for (int s = 1; s < kSurfacesPerWorkspace; ++s) {
                Json split = cmd;
                split.update({{"surface_id", last}, {"dir", s % 2 ? "right" : "down"}});
                auto made = setup->request("split_surface", split);
                ASSERT_TRUE(made.ok()) << made.res.body;
                last = made.data()["surface_id"];
                surfaces.push_back(last);
            }
        }
    }
    const pid_t pid = daemon_->pid();

    // Set by the main thread when the time is up, or by a client whose request went unanswered, so
    // that one lost answer ends the whole soak early.
    std::atomic<bool> stop{false};
    std::mutex failures_m;
    std::vector<std::string> failures;
    auto fail = [&](std::string what) {
        std::lock_guard lk(failures_m);
        // Only the first 20 messages are kept, so a daemon that fails every request doesn't flood
        // the report.
        if (failures.size() < 20) failures.push_back(std::move(what));
    };
    std::atomic<std::uint64_t> asked{0}, answered{0}, abandoned{0}, connects{0}, attaches{0},
        output_frames{0}, output_bytes{0};

    // Runs in one thread per client. It captures the locals of the test by reference, which holds
    // only because the threads are joined before those go out of scope. The surface list is read
    // without a lock, since nothing changes it once the clients start.
    auto client_loop = [&](int index) {
        // Each thread has a generator of its own with a seed fixed by its index, so no locking is
        // needed.
        auto rng = rng_for(1000 + static_cast<std::uint64_t>(index));
        auto chance = [&](int percent) {
            return std::uniform_int_distribution<int>(0, 99)(rng) < percent;
        };
        auto pick = [&](const std::vector<std::string>& v) {
            return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
        };
        while (!stop) {
            FastClient c(home_.sock());
            if (!c.connected()) {
                fail("client " + std::to_string(index) + " could not connect");
                return;
            }
            ++connects;
            // Belongs to this connection and starts empty with each new one. The same surface can
            // be in it twice, because surfaces are picked at random, and a refusal of the repeated
            // attach or detach would count as a failure.
            std::vector<std::string> attached;
            // A connection lives for a few dozen rounds of requests.
            int rounds = std::uniform_int_distribution<int>(5, 60)(rng);
            // The stop flag is looked at only between rounds, so a batch already sent is still
            // waited for and the final tally of requests adds up.
            for (int r = 0; r < rounds && !stop; ++r) {
                // Pipelined requests, answered in any order but each exactly once.
                struct Asked {
                    std::uint64_t id;
                    std::string cmd;
                    SteadyClock::time_point at;
                };
                std::vector<Asked> batch;
                int n = std::uniform_int_distribution<int>(1, 4)(rng);
                for (int k = 0; k < n; ++k) {
                    int what = std::uniform_int_distribution<int>(0, 9)(rng);
                    std::string sid = pick(surfaces);
                    std::uint64_t id;
                    std::string cmd;
                    // Rolls 0 to 2 attach while fewer than three surfaces are attached; with three
                    // they fall through to detach. Rolls 3 and 4 detach, or become a health
                    // request when nothing is attached.
                    if (what < 3 && attached.size() < 3) {
                        cmd = "attach";
                        id = c.send(cmd, Json{{"surface_id", sid}});
                        attached.push_back(sid);
                        ++attaches;
                    } else if (what < 5 && !attached.empty()) {
                        cmd = "detach";
                        id = c.send(cmd, Json{{"surface_id", attached.back()}});
                        attached.pop_back();
                    } else if (what < 7) {
                        cmd = "health";
                        id = c.send(cmd);
                    } else if (what < 8) {
                        cmd = "status";
                        id = c.send(cmd);
                    } else if (what < 9) {
                        cmd = "event_log";
                        id = c.send(cmd, Json::object());
                    } else {
                        cmd = "focus";
                        id = c.send(cmd, Json{{"surface_id", sid}});
                    }
                    batch.push_back({id, cmd, SteadyClock::now()});
                    ++asked;
                }
                // Some connections go away with their answers still on the way.
                if (chance(3)) {
                    // Counted here because these requests will never be collected; otherwise asked
                    // could not equal answered plus abandoned at the end.
                    abandoned += batch.size();
                    break;
                }
                for (const auto& a : batch) {
                    // The bound runs from when each request was sent, not from when its turn comes
                    // in this loop. If waiting for the first took 10 s, the second has about 20 s
                    // left; the clamp below keeps the timeout from going negative.
                    auto left = kAnswerBound - (SteadyClock::now() - a.at);
                    auto res = c.take(a.id, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::max(left, SteadyClock::duration::zero())));
                    if (!res) {
                        fail("client " + std::to_string(index) + ": " + a.cmd + " (id " +
                             std::to_string(a.id) + ") not answered within " +
                             std::to_string(kAnswerBound.count()) + "s" +
                             (c.broken() ? ", connection closed" : ""));
                        stop = true;
                        return;
                    }
                    ++answered;
                    if (!res->value("ok", false))
                        fail("client " + std::to_string(index) + ": " + a.cmd +
                             " refused: " + res->dump());
                }
                // Now and then a client stops reading for a moment.
                if (chance(10))
                    std::this_thread::sleep_for(std::chrono::milliseconds(
                        std::uniform_int_distribution<int>(10, 300)(rng)));
                else
                    c.pump(
                        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 50)(rng)));
            }
            for (auto id : c.strays())
                fail("client " + std::to_string(index) + ": stray or repeated answer for id " +
                     std::to_string(id));
            output_frames += c.output_frames();
            output_bytes += c.output_bytes();
        }
    };

    // The descriptors once every surface has started and the set-up connection is closed.
    int fds_before = fd_count(pid);
    // Waits for five readings in a row, 200 ms apart, that equal the one before. It gives up after
    // 100 polls, about 20 s, and then the last reading serves as the baseline.
    for (int same = 0, polls = 0; same < 5 && polls < 100; ++polls) {
        std::this_thread::sleep_for(200ms);
        int now = fd_count(pid);
        same = now == fds_before ? same + 1 : 0;
        fds_before = now;
    }
    std::vector<Sample> samples;
    const auto started = SteadyClock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back(client_loop, i);
    // Nothing from the start of the threads to their join may leave the test early, as an ASSERT
    // would: destroying a joinable std::thread terminates the program. Problems here are recorded
    // with fail() instead.
    while (SteadyClock::now() - started < b.soak && !stop) {
        std::this_thread::sleep_for(1s);
        auto rss = rss_kib(pid);
        if (!rss) {
            fail("the daemon is gone");
            break;
        }
        samples.push_back({std::chrono::duration<double>(SteadyClock::now() - started).count(),
                           *rss, fd_count(pid)});
    }
    stop = true;
    for (auto& t : clients) t.join();

    // The figures are printed before any check, so they are there for a failed run too.
    std::printf(
        "soak: %llu requests asked, %llu answered, %llu abandoned with their connection; "
        "%llu connections, %llu attaches, %llu output frames (%.1f MB)\n",
        (unsigned long long)asked.load(), (unsigned long long)answered.load(),
        (unsigned long long)abandoned.load(), (unsigned long long)connects.load(),
        (unsigned long long)attaches.load(), (unsigned long long)output_frames.load(),
        output_bytes.load() / 1e6);
    std::printf("soak: RSS (MiB) / descriptors per second:");
    for (std::size_t i = 0; i < samples.size(); ++i)
        std::printf("%s%.0f/%d", i % 10 ? " " : "\n  ", samples[i].rss_kib / 1024.0,
                    samples[i].fds);
    std::printf("\n");
    std::fflush(stdout);

    for (const auto& f : failures) ADD_FAILURE() << f;
    ASSERT_TRUE(failures.empty());
    EXPECT_EQ(asked.load(), answered.load() + abandoned.load());
    // Eight samples are enough to give both memory windows below at least one reading: warm = 2,
    // rest = 6 and rest / 4 = 1.
    ASSERT_GE(samples.size(), 8u);

    // After the first third (the scrollbacks filling up), the highest RSS of
    // the last quarter stays within the highest of the quarter after warm-up,
    // with room for the allocator's ups and downs.
    const std::size_t warm = samples.size() / 3;
    const std::size_t rest = samples.size() - warm;
    auto max_rss = [&](std::size_t from, std::size_t to) {
        long m = 0;
        for (std::size_t i = from; i < to; ++i) m = std::max(m, samples[i].rss_kib);
        return m;
    };
    // With 60 samples, warm is 20 and rest is 40, so this covers samples 20 to 29 and the late
    // window covers 50 to 59.
    const long early = max_rss(warm, warm + rest / 4);
    const long late = max_rss(samples.size() - rest / 4, samples.size());
    // In KiB: a quarter more plus 32 MiB. An early peak of 100 MiB allows a late one of 157 MiB.
    EXPECT_LE(late, early * 5 / 4 + 32 * 1024)
        << "RSS keeps growing: " << early / 1024 << " MiB after warm-up, " << late / 1024
        << " MiB at the end";

    // With every client gone, the connections' descriptors are all closed.
    auto last = connect();
    ASSERT_TRUE(last->request("health").ok()) << "no health answer after the soak";
    // Gives the daemon a moment to finish closing the clients' connections before the count.
    std::this_thread::sleep_for(500ms);
    const int fds_end = fd_count(pid);
    // One more for the connection just opened, and two to spare.
    EXPECT_LE(fds_end, fds_before + 1 + 2)
        << "descriptors left behind by closed connections: " << fds_before << " then " << fds_end;
    auto status = last->request("status");
    ASSERT_TRUE(status.ok());
    std::size_t running = 0;
    for (const auto& ws : status.data()["workspaces"])
        for (const auto& [sid, s] : ws["surfaces"].items())
            if (s.value("running", false)) ++running;
    // The shell loops never end by themselves, so all 50 surfaces should still be running.
    EXPECT_EQ(running, surfaces.size()) << status.res.body.substr(0, 2000);

    std::uint64_t id = last->send("shutdown");
    auto res = last->next();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->json.value("id", std::uint64_t(0)), id);
    EXPECT_EQ(daemon_->wait_exit(30s), 0) << "no clean exit after the soak";
}

}  // namespace
}  // namespace vornish::reliability
