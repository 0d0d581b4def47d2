// Keystroke-to-echo latency: one key sent, the time until its echo is back.
// The same echoing program everywhere, `stty raw -echo; exec cat`: it gets each
// byte at once and writes it back itself, as an editor or a shell prompt does.
//   - daemon: an `input` request on the daemon's socket, until the `output` event;
//   - bridge: the page's `input` call through the app's back end, until the
//     pane's output channel is handed the byte;
//   - tmux: a client attached in a pseudo-terminal, the key written to that
//     terminal, until the client prints it;
//   - bare pty: the program on a pseudo-terminal of our own, the floor.
// Keys are spaced apart so each is alone in an output batch; the daemon's
// flush deadline is part of what is measured. The four take turns key by
// key, so that each is measured over the same stretch of the machine's time.
// A plain program. Usage: latency_bench [BUILD_DIR] [--samples N] [--gap-ms N]

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "harness.hpp"
#include "test_host.hpp"

namespace {

using namespace vornish::bench;
using vornish::app::Json;

const std::string kEcho = "stty raw -echo; exec cat";
constexpr int kWarmup = 20;

struct Options {
    int samples = 500;
    Clock::duration gap = 20ms;
};

// A key per sample, cycling through the letters.
char key_of(int i) {
    return static_cast<char>('a' + i % 26);
}

// One way a key travels: how to send a key and time its echo (in ms, or a
// negative value when it never came), and how to end it.
struct Path {
    const char* name;
    std::function<double(char)> one;
    std::function<void()> end = [] {};
};

// The warm-up and the samples, the paths taking turns key by key, each key
// `gap` after the one before: a machine whose speed drifts during the run
// moves every path alike. Answers each path's latencies in ms.
std::vector<std::vector<double>> sample(const Options& o, const std::vector<Path>& paths) {
    std::vector<std::vector<double>> out(paths.size());
    for (int i = 0; i < kWarmup + o.samples; ++i) {
        for (std::size_t p = 0; p < paths.size(); ++p) {
            const double t = paths[p].one(key_of(i));
            if (t < 0) {
                std::fprintf(stderr, "latency: %s: no echo of key %d\n", paths[p].name, i);
                std::exit(2);
            }
            if (i >= kWarmup) out[p].push_back(t);
            std::this_thread::sleep_for(o.gap);
        }
    }
    return out;
}

void print(const char* name, const std::vector<double>& v) {
    const double med = median(v), p99 = percentile(v, 99);
    std::printf("latency: %-9s median %6.3f ms  p99 %6.3f ms  (min %.3f, max %.3f, n=%zu)\n", name,
                med, p99, *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()), v.size());
    metric(("latency_" + std::string(name) + "_median_ms").c_str(), med);
    metric(("latency_" + std::string(name) + "_p99_ms").c_str(), p99);
    std::fflush(stdout);
}

std::string base64_byte(char c) {
    static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto b = static_cast<unsigned char>(c);
    return {a[b >> 2], a[(b & 3) << 4], '=', '='};
}

// ---- the daemon's socket ----------------------------------------------------------

Path through_daemon(const fs::path& sock, const fs::path& home) {
    auto c = std::make_shared<Client>(sock);
    const std::string wid = open_workspace(*c, home);
    const std::string sid = new_surface(*c, wid, "/bin/sh", {"-c", kEcho}, 80, 24);
    must_ok(c->request(proto::Cmd{proto::cmd::Attach{sid}}), "attach");
    c->send(proto::Cmd{proto::cmd::Resize{sid, 80, 24}});  // starts the process
    std::this_thread::sleep_for(300ms);                    // past stty
    while (c->next(50ms)) {
    }
    return {"daemon", [c, sid](char key) {
                const auto t0 = Clock::now();
                c->send(proto::Cmd{proto::cmd::Input{sid, base64_byte(key)}});
                for (;;) {
                    auto env = c->next(2s);
                    if (!env) return -1.0;
                    auto* e = std::get_if<proto::Evt>(&*env);
                    auto* out = e ? std::get_if<proto::evt::Output>(e) : nullptr;
                    if (!out || out->surface_id != sid) continue;  // the input's answer
                    if (std::find(out->bytes.begin(), out->bytes.end(), key) != out->bytes.end())
                        return ms(Clock::now() - t0);
                }
            }};
}

// ---- the app's bridge -------------------------------------------------------------

// The pane's output channel: notes when the awaited byte is handed over.
class EchoChannel : public vornish::app::Channel {
public:
    bool send(Json message) override {
        const auto at = Clock::now();
        std::lock_guard lk(m_);
        for (const unsigned char b : vornish::test::output_bytes(message))
            if (want_ && b == *want_) {
                got_ = at;
                want_.reset();
                cv_.notify_all();
            }
        return true;
    }
    void expect(char key) {
        std::lock_guard lk(m_);
        want_ = static_cast<unsigned char>(key);
        got_.reset();
    }
    std::optional<Clock::time_point> wait(Clock::duration timeout) {
        std::unique_lock lk(m_);
        cv_.wait_for(lk, timeout, [&] { return got_.has_value(); });
        return got_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::optional<int> want_;
    std::optional<Clock::time_point> got_;
};

// The path's page holds the test host, which is never torn down (see main).
Path through_bridge(const fs::path& sock, const fs::path& home, const fs::path& daemon) {
    using vornish::test::Page;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("VORNISH_SOCK", sock.c_str(), 1);
    ::setenv("VORNISH_LOCK", (home / "daemon.lock").c_str(), 1);
    ::setenv("VORNISHD_BIN", daemon.c_str(), 1);
    auto host = std::make_shared<vornish::test::TestHost>();
    vornish::app::backend_setup(host);
    if (!host->state().get()) {
        std::fprintf(stderr, "latency: the back end did not connect\n");
        std::exit(2);
    }
    auto page = std::make_shared<Page>(host);
    auto must = [](const vornish::test::Outcome& r, const char* what) {
        if (!r.value) {
            std::fprintf(stderr, "latency: %s: %s\n", what, r.error.value_or("no answer").c_str());
            std::exit(2);
        }
        return *r.value;
    };
    const Json opened = must(page->run("open", {{"path", home.string()}}), "open");
    const std::string wid = opened["workspace_id"];
    const Json made = must(page->run("new_surface", {{"workspaceId", wid},
                                                     {"command", "/bin/sh"},
                                                     {"args", {"-c", kEcho}},
                                                     {"cols", 80},
                                                     {"rows", 24}}),
                           "new_surface");
    const std::string sid = made["surface_id"];

    // The attach as the page makes it, with our channel for onOutput.
    auto channel = std::make_shared<EchoChannel>();
    auto answer = std::make_shared<vornish::test::RecordingResponder>(host->log, "attach");
    vornish::app::Call attach;
    attach.name = "attach";
    attach.args = vornish::app::PageValue(Json{{"surfaceId", sid}, {"onOutput", Page::channel(1)}});
    attach.answer = answer;
    attach.channel_of = [channel](const Json&) { return channel; };
    vornish::app::backend_dispatch(host, std::move(attach));
    must(answer->wait(), "attach");
    must(page->run("resize", {{"surfaceId", sid}, {"cols", 80}, {"rows", 24}}), "resize");
    std::this_thread::sleep_for(300ms);

    return {"bridge", [page, channel, sid](char key) {
                channel->expect(key);
                const auto t0 = Clock::now();
                auto sent = page->call(
                    "input",
                    {{"surfaceId", sid}, {"data", Json::array({static_cast<unsigned char>(key)})}});
                const auto at = channel->wait(2s);
                if (!sent || !at || sent->wait().error) return -1.0;
                return ms(*at - t0);
            }};
}

// ---- tmux and the bare pseudo-terminal ----------------------------------------------

// Finds printed characters in what a terminal is sent, past escape sequences.
class Printed {
public:
    // Whether `c` is among the printed characters of `data`.
    bool feed(const char* data, std::size_t n, char c) {
        bool seen = false;
        for (std::size_t i = 0; i < n; ++i) {
            const auto b = static_cast<unsigned char>(data[i]);
            switch (state_) {
                case Ground:
                    if (b == 0x1b)
                        state_ = Esc;
                    else if (b == static_cast<unsigned char>(c))
                        seen = true;
                    break;
                case Esc:
                    if (b == '[')
                        state_ = Csi;
                    else if (b == ']' || b == 'P' || b == '_' || b == '^')
                        state_ = Str;
                    else if (b == '(' || b == ')' || b == '#')
                        state_ = Charset;
                    else
                        state_ = Ground;
                    break;
                case Csi:
                    if (b >= 0x40 && b <= 0x7e) state_ = Ground;
                    break;
                case Str:  // ends with BEL or ESC backslash
                    if (b == 0x07)
                        state_ = Ground;
                    else if (b == 0x1b)
                        state_ = StrEsc;
                    break;
                case StrEsc:
                    state_ = b == '\\' ? Ground : Str;
                    break;
                case Charset:
                    state_ = Ground;
                    break;
            }
        }
        return seen;
    }

private:
    enum { Ground, Esc, Csi, Str, StrEsc, Charset } state_ = Ground;
};

// One key written to a terminal's master side, until it is printed there.
double key_on_terminal(int master, Printed& printed, char key) {
    char buf[4096];
    for (;;) {  // what came since the last key
        pollfd pf{master, POLLIN, 0};
        if (::poll(&pf, 1, 0) <= 0) break;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return -1;
        printed.feed(buf, static_cast<std::size_t>(n), 0);
    }
    const auto t0 = Clock::now();
    if (::write(master, &key, 1) != 1) return -1;
    for (;;) {
        pollfd pf{master, POLLIN, 0};
        if (::poll(&pf, 1, 2000) <= 0) return -1;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return -1;
        if (printed.feed(buf, static_cast<std::size_t>(n), key)) return ms(Clock::now() - t0);
    }
}

// Reads a terminal until it has been quiet for `quiet`.
void settle(int master, Clock::duration quiet) {
    char buf[4096];
    const int wait =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count());
    for (;;) {
        pollfd pf{master, POLLIN, 0};
        if (::poll(&pf, 1, wait) <= 0) return;
        if (::read(master, buf, sizeof buf) <= 0) return;
    }
}

// A program on a terminal whose master side we hold, keys written there.
Path on_terminal(const char* name, int master, pid_t child, std::function<void()> end) {
    auto printed = std::make_shared<Printed>();
    return {name, [master, printed](char key) { return key_on_terminal(master, *printed, key); },
            [master, child, end = std::move(end)] {
                end();
                ::kill(child, SIGKILL);
                int st;
                ::waitpid(child, &st, 0);
                ::close(master);
            }};
}

// `tmp` holds the server's socket until the path has ended.
Path through_tmux(const TempDir& tmp) {
    const std::string sock = (tmp.path() / "tmux.sock").string();
    const std::string conf = (tmp.path() / "tmux.conf").string();
    std::ofstream(conf) << "set -g status off\n";
    ::setenv("TERM", "xterm-256color", 1);
    if (run_cmd({"tmux", "-S", sock, "-f", conf, "new-session", "-d", "-s", "lat", "-x", "80", "-y",
                 "24", "sh", "-c", kEcho}) != 0) {
        std::fprintf(stderr, "latency: tmux new-session failed\n");
        std::exit(2);
    }
    winsize ws{24, 80, 0, 0};
    int master = -1;
    const pid_t client = ::forkpty(&master, nullptr, nullptr, &ws);
    if (client == 0) {
        ::execlp("tmux", "tmux", "-S", sock.c_str(), "attach", "-t", "lat",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    settle(master, 500ms);  // the first screen drawn
    return on_terminal("tmux", master, client, [sock] {
        run_cmd({"tmux", "-S", sock, "kill-server"});
    });
}

Path through_bare_pty() {
    winsize ws{24, 80, 0, 0};
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", kEcho.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(300ms);  // past stty, which must not see our keys
    settle(master, 100ms);
    return on_terminal("bare_pty", master, pid, [] {});
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--samples" && i + 1 < argc)
            o.samples = std::max(1, std::atoi(argv[++i]));
        else if (a == "--gap-ms" && i + 1 < argc)
            o.gap = std::chrono::milliseconds(std::atoi(argv[++i]));
        else if (a.rfind("--", 0) != 0)
            build = a;
    }
    const fs::path bin = build / "vornishd" / "vornishd";
    if (!fs::exists(bin)) {
        std::fprintf(stderr, "latency: no daemon at %s\n", bin.c_str());
        return 2;
    }
    std::printf("latency: keystroke to echo of `%s`, %d keys %lld ms apart, nproc=%u\n",
                kEcho.c_str(), o.samples,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(o.gap).count()),
                std::thread::hardware_concurrency());

    TempHome home;
    DaemonProcess d(bin, home);
    if (!d.wait_listening()) {
        std::fprintf(stderr, "latency: daemon did not start\n");
        return 2;
    }
    std::vector<Path> paths{through_bare_pty()};
    TempDir tmux_dir;
    const bool have_tmux = run_cmd({"tmux", "-V"}) == 0;
    if (have_tmux)
        paths.push_back(through_tmux(tmux_dir));
    else
        std::printf("latency: tmux not installed, no comparison\n");
    paths.push_back(through_daemon(d.sock(), home.path()));
    paths.push_back(through_bridge(d.sock(), home.path(), bin));

    const auto got = sample(o, paths);
    for (std::size_t p = 0; p < paths.size(); ++p) {
        print(paths[p].name, got[p]);
        paths[p].end();
    }
    if (have_tmux) {
        const auto& tmux = got[1];
        const auto& direct = got[2];
        const auto& bridged = got[3];
        const double tm = median(tmux), tp = percentile(tmux, 99);
        std::printf(
            "latency: / tmux  daemon median %.2fx p99 %.2fx; bridge median %.2fx p99 %.2fx\n",
            median(direct) / tm, percentile(direct, 99) / tp, median(bridged) / tm,
            percentile(bridged, 99) / tp);
    }
    std::fflush(stdout);
    std::_Exit(0);  // the host's runtime threads need no orderly end here
}
