// End-to-end figures of the daemon, measured beside tmux and a bare
// pseudo-terminal reader on the same input in the same run:
//   - output throughput into a 200x50 surface with one attached client that
//     decodes every output event and checks what it got, byte for byte, in
//     rounds that alternate with the bare reader and the grid alone;
//   - the daemon's resident memory idle and with 100 idle 80x24 surfaces;
//   - start time to listening, and the attach snapshot of a full 200x50 screen.
// A plain program, not a Google Benchmark one: it orchestrates processes.
// Usage: e2e_bench [BUILD_DIR] [--mb N] [--rounds N] [--only-daemon]

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <atomic>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "output_input.hpp"
#include "vornish/core/grid.hpp"

namespace {

using namespace vornish::bench;

// ---- input ------------------------------------------------------------------------

// FNV-1a over a byte stream in four lanes, byte k of the stream in lane
// k % 4, with its length: the same however the stream is cut, and four
// times as fast as one lane, so that checking every byte leaves the client
// time to keep up with the daemon.
struct Sum {
    std::array<std::uint64_t, 4> h{1469598103934665603ull, 1469598103934665603ull,
                                   1469598103934665603ull, 1469598103934665603ull};
    std::uint64_t n = 0;
    void add(const unsigned char* p, std::size_t len) {
        std::size_t i = 0;
        for (; i < len && (n + i) % 4 != 0; ++i) mix((n + i) % 4, p[i]);
        for (; i + 4 <= len; i += 4)
            for (std::size_t k = 0; k < 4; ++k) mix(k, p[i + k]);
        for (; i < len; ++i) mix((n + i) % 4, p[i]);
        n += len;
    }
    void mix(std::size_t lane, unsigned char b) { h[lane] = (h[lane] ^ b) * 1099511628211ull; }
    bool operator==(const Sum&) const = default;
};

// What a terminal with default output settings passes on: LF becomes CR LF.
Sum expected_on_terminal(const std::string& file) {
    Sum s;
    static const unsigned char crlf[2] = {'\r', '\n'};
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    std::size_t start = 0;
    for (std::size_t i = 0; i < file.size(); ++i)
        if (p[i] == '\n') {
            s.add(p + start, i - start);
            s.add(crlf, 2);
            start = i + 1;
        }
    s.add(p + start, file.size() - start);
    return s;
}

// ---- processes ----------------------------------------------------------------------

std::uint64_t rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The children of `pid`, from /proc.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream f(e.path() / "children");
        pid_t c;
        while (f >> c) out.push_back(c);
    }
    return out;
}

// ---- 1a: the daemon --------------------------------------------------------------------

struct DaemonRun {
    double mbps = 0;
    std::uint64_t received = 0;  // terminal bytes in output events
    std::uint64_t events = 0;
    std::int64_t lost = 0;        // expected minus received
    std::uint64_t told_lost = 0;  // notices that the daemon dropped output for this client
    bool checksum_ok = false;
    double seconds = 0;
    double cpu_seconds = 0;           // the daemon's user + system time during the run
    double client_cpu_seconds = 0;    // this client's, decoding and checksumming
    std::uint64_t rss_after_kib = 0;  // the daemon's, with the surface's scrollback full
};

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User and system clock ticks from a /proc .../stat file (a process or one thread).
struct CpuTicks {
    unsigned long long user = 0, system = 0;
};
CpuTicks cpu_ticks(const fs::path& stat) {
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    CpuTicks t;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) t.user = std::stoull(field);
        if (i == 15) t.system = std::stoull(field);
    }
    return t;
}

// User + system CPU seconds of a process so far.
double cpu_seconds_of(pid_t pid) {
    const CpuTicks t = cpu_ticks("/proc/" + std::to_string(pid) + "/stat");
    return double(t.user + t.system) / double(::sysconf(_SC_CLK_TCK));
}

DaemonRun run_daemon_output(const fs::path& bin, const fs::path& file, std::size_t file_bytes,
                            const Sum& expect) {
    TempHome home;
    DaemonProcess d(bin, home);
    if (!d.wait_listening()) {
        std::fprintf(stderr, "e2e: daemon did not start\n");
        std::exit(2);
    }
    Client c(d.sock());
    const std::string wid = open_workspace(c, home.path());
    const std::string sid =
        new_surface(c, wid, "/bin/sh", {"-c", "exec cat '" + file.string() + "'"}, 200, 50);

    DaemonRun out;
    Sum got;
    bool exited = false;
    auto on_evt = [&](const proto::Evt& e) {
        if (auto* o = std::get_if<proto::evt::Output>(&e)) {
            if (o->surface_id != sid) return;
            if (o->lost.value_or(false)) ++out.told_lost;
            got.add(o->bytes.data(), o->bytes.size());
            ++out.events;
        } else if (auto* x = std::get_if<proto::evt::Exit>(&e); x && x->surface_id == sid) {
            exited = true;
        }
    };
    // Attached before the process starts, so the stream holds every byte.
    must_ok(c.request(proto::Cmd{proto::cmd::Attach{sid}}, on_evt), "attach");
    // VORNISH_E2E_PERF=FILE records the daemon's profile during the run.
    pid_t perf = -1;
    if (const char* path = std::getenv("VORNISH_E2E_PERF")) {
        perf = ::fork();
        if (perf == 0) {
            const std::string p = std::to_string(d.pid());
            ::execlp("perf", "perf", "record", "-q", "-g", "-o", path, "-p", p.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::this_thread::sleep_for(500ms);
    }
    const double cpu0 = cpu_seconds_of(d.pid());
    const double client_cpu0 = thread_cpu_seconds();
    const auto t0 = Clock::now();
    c.send(proto::Cmd{proto::cmd::Resize{sid, 200, 50}});  // starts the process
    auto last = t0;
    while (got.n < expect.n) {
        auto env = c.next(exited ? 2s : 60s);
        if (!env) break;
        if (auto* e = std::get_if<proto::Evt>(&*env)) {
            const auto before = got.n;
            on_evt(*e);
            if (got.n != before) last = Clock::now();
        }
    }
    if (perf > 0) {
        ::kill(perf, SIGINT);
        int st;
        ::waitpid(perf, &st, 0);
    }
    out.cpu_seconds = cpu_seconds_of(d.pid()) - cpu0;
    out.client_cpu_seconds = thread_cpu_seconds() - client_cpu0;
    out.rss_after_kib = rss_kib(d.pid());
    if (std::getenv("VORNISH_E2E_THREADS")) {
        for (auto& t : fs::directory_iterator("/proc/" + std::to_string(d.pid()) + "/task")) {
            std::ifstream st(t.path() / "status");
            std::string line, out_line;
            while (std::getline(st, line))
                if (line.find("ctxt_switches") != std::string::npos) out_line += line + " ";
            const CpuTicks ticks = cpu_ticks(t.path() / "stat");
            if (ticks.user + ticks.system)
                std::fprintf(stderr, "thread %s: user %llu sys %llu ticks %s\n",
                             t.path().filename().c_str(), ticks.user, ticks.system,
                             out_line.c_str());
        }
    }
    out.seconds = secs(last - t0);
    out.mbps = file_bytes / 1e6 / out.seconds;
    out.received = got.n;
    out.lost = static_cast<std::int64_t>(expect.n) - static_cast<std::int64_t>(got.n);
    out.checksum_ok = got == expect;
    return out;
}

// ---- the grid alone on the same input ------------------------------------------------

// MB/s (of the file) feeding what the terminal passes on into a 200x50 grid
// in batches the size the surface task flushes.
double grid_alone(const std::string& file) {
    std::string data;
    data.reserve(file.size() + file.size() / 16);
    for (char c : file) {
        if (c == '\n') data += '\r';
        data += c;
    }
    vornish::core::GridSurface grid(200, 50);
    constexpr std::size_t kBatch = 16384;
    const auto t0 = Clock::now();
    for (std::size_t off = 0; off < data.size(); off += kBatch)
        grid.feed(std::string_view(data).substr(off, kBatch));
    (void)grid.take_replies();
    return file.size() / 1e6 / secs(Clock::now() - t0);
}

// ---- 1c: a bare reader of a pseudo-terminal ------------------------------------------------

double bare_pty(const fs::path& file, std::size_t file_bytes, std::uint64_t* got_out) {
    winsize ws{50, 200, 0, 0};
    int master = -1;
    const auto t0 = Clock::now();
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<char> buf(1 << 16);
    std::uint64_t got = 0;
    for (;;) {
        ssize_t n = ::read(master, buf.data(), buf.size());
        if (n <= 0) break;  // EIO once the child is gone and the output drained
        got += static_cast<std::uint64_t>(n);
    }
    const auto t1 = Clock::now();
    int st;
    ::waitpid(pid, &st, 0);
    ::close(master);
    *got_out = got;
    return file_bytes / 1e6 / secs(t1 - t0);
}

// ---- 1b: tmux with an attached client -------------------------------------------------------

struct TmuxRun {
    double mbps = 0;
    std::uint64_t client_bytes = 0;
    bool ok = false;
};

TmuxRun run_tmux(const fs::path& file, std::size_t file_bytes) {
    TmuxRun out;
    TempDir tmp;
    const std::string sock = (tmp.path() / "tmux.sock").string();
    const std::string conf = (tmp.path() / "tmux.conf").string();
    std::ofstream(conf) << "set -g status off\nset -g history-limit 2000\n";
    const std::string t = "tmux -S '" + sock + "'";
    const std::string pane =
        t + " wait-for go; cat '" + file.string() + "'; " + t + " wait-for -S done; sleep 30";
    setenv("TERM", "xterm-256color", 1);
    if (run_cmd({"tmux", "-S", sock, "-f", conf, "new-session", "-d", "-s", "bench", "-x", "200",
                 "-y", "50", "sh", "-c", pane}) != 0) {
        std::fprintf(stderr, "e2e: tmux new-session failed\n");
        return out;
    }

    // The attached client, in a terminal of its own that we drain.
    winsize ws{50, 200, 0, 0};
    int master = -1;
    pid_t client = ::forkpty(&master, nullptr, nullptr, &ws);
    if (client == 0) {
        ::execlp("tmux", "tmux", "-S", sock.c_str(), "attach", "-t", "bench",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> got{0};
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        while (!stop) {
            pollfd pf{master, POLLIN, 0};
            if (::poll(&pf, 1, 50) <= 0) continue;
            ssize_t n = ::read(master, buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
    });
    // Wait until the client is attached and has drawn its first screen.
    for (int i = 0; i < 200 && got.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    const std::uint64_t before = got.load();

    const auto t0 = Clock::now();
    run_cmd({"tmux", "-S", sock, "wait-for", "-S", "go"});
    const int rc = run_cmd({"tmux", "-S", sock, "wait-for", "done"});
    const auto t1 = Clock::now();
    out.ok = rc == 0;
    std::this_thread::sleep_for(100ms);
    out.client_bytes = got.load() - before;
    out.mbps = file_bytes / 1e6 / secs(t1 - t0);

    run_cmd({"tmux", "-S", sock, "kill-server"});
    stop = true;
    reader.join();
    ::kill(client, SIGKILL);
    int st;
    ::waitpid(client, &st, 0);
    ::close(master);
    return out;
}

// ---- 2: memory -----------------------------------------------------------------------------

void memory(const fs::path& bin, std::FILE* rep) {
    TempHome home;
    DaemonProcess d(bin, home);
    if (!d.wait_listening()) std::exit(2);
    Client c(d.sock());
    const std::string wid = open_workspace(c, home.path());
    std::this_thread::sleep_for(300ms);
    const std::uint64_t idle = rss_kib(d.pid());

    constexpr int kSurfaces = 100;
    std::vector<std::string> ids;
    for (int i = 0; i < kSurfaces; ++i)
        ids.push_back(new_surface(c, wid, std::nullopt, {}, 80, 24));
    for (const auto& sid : ids) c.send(proto::Cmd{proto::cmd::Resize{sid, 80, 24}});
    // Let every shell start and print its prompt, then let the daemon settle.
    const auto until = Clock::now() + 3s;
    std::size_t kids = 0;
    while (Clock::now() < until) {
        (void)c.next(100ms);  // drain events
        kids = children_of(d.pid()).size();
        if (kids >= kSurfaces) break;
    }
    const auto settle = Clock::now() + 1500ms;
    while (Clock::now() < settle) (void)c.next(100ms);
    kids = children_of(d.pid()).size();
    const std::uint64_t full = rss_kib(d.pid());
    std::uint64_t kids_rss = 0;
    for (pid_t k : children_of(d.pid())) kids_rss += rss_kib(k);

    const double per = (double(full) - double(idle)) / kSurfaces / 1024.0;
    std::fprintf(rep,
                 "memory: daemon RSS idle %.1f MiB; with %d idle 80x24 surfaces (%zu shells "
                 "running) %.1f MiB total, %.3f MiB per surface  [targets: <= 1 MiB per "
                 "surface %s, <= 150 MiB in all %s]\n",
                 idle / 1024.0, kSurfaces, kids, full / 1024.0, per, per <= 1.0 ? "MET" : "MISSED",
                 full / 1024.0 <= 150 ? "MET" : "MISSED");
    std::fprintf(rep, "memory: the 100 shells themselves (not counted above) %.1f MiB RSS\n",
                 kids_rss / 1024.0);
    metric("memory_per_surface_mib", per);
    metric("memory_100_surfaces_mib", full / 1024.0);
}

// ---- 3: start time and attach snapshot -------------------------------------------------------

void start_and_attach(const fs::path& bin, const fs::path& file, std::FILE* rep) {
    std::vector<double> starts;
    for (int i = 0; i < 7; ++i) {
        TempHome home;
        DaemonProcess d(bin, home);
        auto t = d.wait_listening();
        if (t) starts.push_back(ms(*t));
    }
    const double st = median(starts);
    std::fprintf(rep,
                 "start: exec to accepting a connection, median of %zu runs %.1f ms (min %.1f, "
                 "max %.1f)  [target <= 50 ms %s]\n",
                 starts.size(), st, *std::min_element(starts.begin(), starts.end()),
                 *std::max_element(starts.begin(), starts.end()), st <= 50 ? "MET" : "MISSED");
    metric("start_ms", st);

    // A full 200x50 screen of coloured text, then the shell sits idle.
    TempHome home;
    DaemonProcess d(bin, home);
    if (!d.wait_listening()) std::exit(2);
    Client c(d.sock());
    const std::string wid = open_workspace(c, home.path());
    const std::string sid =
        new_surface(c, wid, "/bin/sh",
                    {"-c", "head -c 400000 '" + file.string() + "'; exec sleep 600"}, 200, 50);
    c.send(proto::Cmd{proto::cmd::Resize{sid, 200, 50}});
    const auto until = Clock::now() + 1500ms;
    while (Clock::now() < until) (void)c.next(100ms);

    Client a(d.sock());
    std::vector<double> rt, health;
    std::size_t snap_bytes = 0;
    for (int i = 0; i < 30; ++i) {
        const auto t0 = Clock::now();
        auto r = a.request(proto::Cmd{proto::cmd::Attach{sid}});
        const auto t1 = Clock::now();
        must_ok(r, "attach");
        snap_bytes = r->data.value("snapshot", std::string()).size();
        rt.push_back(ms(t1 - t0) * 1000);
        must_ok(a.request(proto::Cmd{proto::cmd::Detach{sid}}), "detach");
        const auto h0 = Clock::now();
        must_ok(a.request(proto::Cmd{proto::cmd::Health{}}), "health");
        health.push_back(ms(Clock::now() - h0) * 1000);
    }
    const double m = median(rt) / 1000;
    std::fprintf(rep,
                 "attach: full 200x50 screen, snapshot %zu bytes, round trip median %.3f ms "
                 "(min %.3f) over %zu  [target <= 1 ms %s]\n",
                 snap_bytes, m, *std::min_element(rt.begin(), rt.end()) / 1000, rt.size(),
                 m <= 1 ? "MET" : "MISSED");
    std::fprintf(rep, "health: socket round trip median %.3f ms\n", median(health) / 1000);
    metric("attach_ms", m);
    metric("health_socket_ms", median(health) / 1000);
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    std::size_t mb = 90;
    bool only_daemon = false;  // skips the other programs and the later figures
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--mb" && i + 1 < argc)
            mb = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--only-daemon")
            only_daemon = true;
        else if (a.rfind("--", 0) != 0)
            build = a;
    }
    const fs::path bin = build / "vornishd" / "vornishd";
    if (!fs::exists(bin)) {
        std::fprintf(stderr, "e2e: no daemon at %s\n", bin.c_str());
        return 2;
    }
    std::FILE* rep = stdout;
    std::fprintf(rep, "e2e: nproc=%u daemon=%s\n", std::thread::hardware_concurrency(),
                 fs::weakly_canonical(bin).c_str());

    TempDir work;
    const fs::path file = work.path() / "output.txt";
    const std::string data = vornish::bench::make_output(mb * 1000 * 1000);
    std::ofstream(file, std::ios::binary) << data;
    const Sum expect = expected_on_terminal(data);
    std::fprintf(rep, "input: %.1f MB of coloured output (%zu bytes; %llu on the terminal)\n",
                 data.size() / 1e6, data.size(), static_cast<unsigned long long>(expect.n));

    if (only_daemon) {
        DaemonRun dr = run_daemon_output(bin, file, data.size(), expect);
        std::fprintf(rep,
                     "output: vornishd %.1f MB/s, daemon cpu %.2f s, client cpu %.2f s for %.2f s, "
                     "%lld lost, daemon RSS after %.1f MiB\n",
                     dr.mbps, dr.cpu_seconds, dr.client_cpu_seconds, dr.seconds,
                     static_cast<long long>(dr.lost), dr.rss_after_kib / 1024.0);
        return 0;
    }
    // The bare reader, the daemon and the grid alone take turns, so that a
    // machine whose speed drifts between runs moves all three alike; each
    // figure is the median of its rounds.
    std::vector<double> bares, daemons, grids;
    std::uint64_t bare_got = 0;
    DaemonRun dr;
    std::int64_t lost = 0;
    bool checksums_ok = true;
    for (int round = 1; round <= rounds; ++round) {
        std::uint64_t got = 0;
        bares.push_back(bare_pty(file, data.size(), &got));
        bare_got = round == 1 ? got : std::min(bare_got, got);
        dr = run_daemon_output(bin, file, data.size(), expect);
        daemons.push_back(dr.mbps);
        lost = std::max(lost, dr.lost);
        checksums_ok = checksums_ok && dr.checksum_ok;
        grids.push_back(grid_alone(data));
        std::fprintf(rep,
                     "output: round %d: bare pty reader %.1f MB/s, vornishd %.1f MB/s (%.2f s, "
                     "%llu output events, %lld lost, told %llu times, checksum %s; daemon cpu "
                     "%.2f s), grid alone %.1f MB/s\n",
                     round, bares.back(), dr.mbps, dr.seconds,
                     static_cast<unsigned long long>(dr.events), static_cast<long long>(dr.lost),
                     static_cast<unsigned long long>(dr.told_lost),
                     dr.checksum_ok ? "equal" : "DIFFERENT", dr.cpu_seconds, grids.back());
    }
    const double bare = median(bares);
    std::fprintf(rep, "output: bare pty reader          %7.1f MB/s  (%llu bytes read)\n", bare,
                 static_cast<unsigned long long>(bare_got));
    metric("output_bare_mbps", bare);
    metric("output_bare_lost", double(expect.n) - double(bare_got));

    TmuxRun tm;
    const bool have_tmux = run_cmd({"tmux", "-V"}) == 0;
    if (have_tmux) {
        tm = run_tmux(file, data.size());
        std::fprintf(rep,
                     "output: tmux, attached client    %7.1f MB/s  (client printed %.1f MB%s)\n",
                     tm.mbps, tm.client_bytes / 1e6, tm.ok ? "" : ", wait-for FAILED");
        if (tm.ok) metric("output_tmux_mbps", tm.mbps);
    } else {
        std::fprintf(rep, "output: tmux not installed, no comparison\n");
    }

    const double daemon = median(daemons);
    std::fprintf(rep,
                 "output: vornishd, 1 decoding client %5.1f MB/s  (median of %d; %lld lost at "
                 "most, checksums %s)\n",
                 daemon, rounds, static_cast<long long>(lost),
                 checksums_ok ? "equal" : "DIFFERENT");
    metric("output_daemon_mbps", daemon);
    metric("output_daemon_lost", double(lost));
    metric("output_daemon_checksum_ok", checksums_ok ? 1 : 0);
    // The output cannot pass the terminal's own rate: once the grid is faster
    // than the terminal, what the daemon adds shows against the terminal.
    const double grid = median(grids);
    const double slower = std::min(grid, bare);
    std::fprintf(rep,
                 "output: the grid alone on the same input %.1f MB/s  [target >= 50 %s]; "
                 "vornishd / bare = %.2f  [target >= 0.8 %s]; end to end / grid = %.2f, / the "
                 "slower of grid and bare = %.2f  [target >= 0.9 %s]\n",
                 grid, grid >= 50 ? "MET" : "MISSED", daemon / bare,
                 daemon >= 0.8 * bare ? "MET" : "MISSED", daemon / grid, daemon / slower,
                 daemon >= 0.9 * slower ? "MET" : "MISSED");
    metric("grid_mbps", grid);
    if (have_tmux && tm.mbps > 0) {
        const double ratio = daemon / tm.mbps;
        const unsigned cores = std::thread::hardware_concurrency();
        std::fprintf(
            rep, "output: vornishd / tmux = %.2fx  [target >= 2x %s]; zero lost %s\n", ratio,
            cores < 4 ? "(fewer than 4 cores: reported only)" : (ratio >= 2 ? "MET" : "MISSED"),
            lost == 0 && checksums_ok ? "MET" : "MISSED");
    }
    std::fflush(rep);

    memory(bin, rep);
    std::fflush(rep);
    start_and_attach(bin, file, rep);
    return 0;
}
