// The desktop window under a flood, measured from outside it: the real app
// (GTK + WebKit) in the X display of this process (run.sh gives it a virtual
// one), the real daemon, a workspace of two panes running /bin/sh. Keys are
// typed with the X test extension and what the window shows is read back
// from the screen, so the app carries no test code. Prints "metric window_*":
//   the time from a `cat` of FLOOD_FILE finishing in the surface to its last
//   line (a block in a background colour nothing else uses) on screen;
//   keystroke to echo in the second pane (the first change of its pixels
//   after the key), idle and during the flood;
//   peak resident memory of the daemon, the app and its web process during
//   the flood beside their idle figures.
// The cells of the pane are not compared here: that needs the page, which
// the browser run (page_flood.mjs) reads.
// usage: window_flood_bench BUILD_DIR FLOOD_FILE [END_TIMEOUT_S]
#include "harness.hpp"
#include "vornish/test/daemon_client.hpp"

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

// After the protocol's headers: Xlib defines Status, Bool and None as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace vornish::bench;

namespace {

// The flood's last line and the second pane's banner: exact background colours.
constexpr unsigned long kMarkerRgb = 0x01fe03;
constexpr unsigned long kBannerRgb = 0x0302fa;

long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double rss_mib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
    return 0;
}

// The processes below `root` whose name starts with `prefix`.
std::vector<pid_t> descendants(pid_t root, const std::string& prefix) {
    std::map<pid_t, std::vector<std::pair<pid_t, std::string>>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream f(e.path() / "stat");
        std::string stat;
        std::getline(f, stat);
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        children[ppid].emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
    }
    std::vector<pid_t> found, todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (const auto& [c, comm] : children[p]) {
            if (comm.rfind(prefix, 0) == 0) found.push_back(c);
            todo.push_back(c);
        }
    }
    return found;
}

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

// A picture of part of the screen; empty when the grab fails.
struct Grab {
    XImage* img = nullptr;
    Grab(Display* d, const Box& b) {
        if (b.w > 0 && b.h > 0)
            img = XGetImage(d, DefaultRootWindow(d), b.x, b.y, unsigned(b.w), unsigned(b.h),
                            AllPlanes, ZPixmap);
    }
    ~Grab() {
        if (img) XDestroyImage(img);
    }
    Grab(const Grab&) = delete;
    Grab& operator=(const Grab&) = delete;
    unsigned long at(int x, int y) const { return XGetPixel(img, x, y) & 0xffffff; }
    bool same(const Grab& o) const {
        return img && o.img && img->height == o.img->height &&
               img->bytes_per_line == o.img->bytes_per_line &&
               std::memcmp(img->data, o.img->data,
                           std::size_t(img->bytes_per_line) * img->height) == 0;
    }
    // The bounding box (in grab coordinates) of the pixels of one colour, and their count.
    std::pair<Box, int> find(unsigned long rgb) const {
        if (!img) return {{}, 0};
        int n = 0, x0 = img->width, y0 = img->height, x1 = -1, y1 = -1;
        for (int y = 0; y < img->height; ++y)
            for (int x = 0; x < img->width; ++x)
                if (at(x, y) == rgb) {
                    ++n;
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x),
                    y1 = std::max(y1, y);
                }
        return {n ? Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1} : Box{}, n};
    }
};

Box screen_box(Display* d) {
    return {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

void key(Display* d, KeySym sym, bool ctrl = false) {
    const KeyCode ctl = XKeysymToKeycode(d, XK_Control_L), k = XKeysymToKeycode(d, sym);
    if (ctrl) XTestFakeKeyEvent(d, ctl, True, 0);
    XTestFakeKeyEvent(d, k, True, 0);
    XTestFakeKeyEvent(d, k, False, 0);
    if (ctrl) XTestFakeKeyEvent(d, ctl, False, 0);
    XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: window_flood_bench BUILD_DIR FLOOD_FILE [END_TIMEOUT_S]\n");
        return 2;
    }
    const fs::path build = argv[1], flood = fs::absolute(argv[2]);
    const int end_timeout_s = argc > 3 ? std::atoi(argv[3]) : 120;
    const fs::path app = build / "app/vornish-app", daemon_bin = build / "vornishd/vornishd";
    Display* d = XOpenDisplay(nullptr);
    int ev, er, maj, min;
    if (!d || !XTestQueryExtension(d, &ev, &er, &maj, &min) || !fs::exists(app) ||
        !fs::exists(flood)) {
        std::printf(
            "window_flood: skipped (needs an X display with the test extension, %s and the flood "
            "file)\n",
            app.c_str());
        return 0;
    }
    const Box screen = screen_box(d);

    TempHome home;
    fs::create_directories(home.path() / "proj");
    DaemonProcess daemon(daemon_bin, home);
    if (!daemon.wait_listening()) {
        std::fprintf(stderr, "window_flood: the daemon did not start\n");
        return 1;
    }
    Client c(daemon.sock());
    const std::string ws = open_workspace(c, home.path() / "proj");
    auto preset = c.request(proto::Cmd{proto::cmd::ApplyPreset{ws, "2tb", {}}});
    must_ok(preset, "apply_preset");
    const auto ids = preset->data.at("surface_ids").get<std::vector<std::string>>();
    const std::string top = ids.at(0), bottom = ids.at(1);
    must_ok(c.request(proto::Cmd{proto::cmd::SetRatios{ws, {}, {0.78f, 0.22f}}}), "set_ratios");
    auto type_in = [&](const std::string& sid, const std::string& text) {
        must_ok(c.request(proto::Cmd{proto::cmd::Input{sid, vornish::test::base64(text)}}),
                "input");
    };
    // The second pane's banner shows where it is on the screen.
    type_in(bottom, "clear; printf '\\033[48;2;3;2;250m%60s\\033[0m\\n' ''\r");

    // The window fills most of the screen.
    const fs::path config = home.path() / ".config", state = config / "dev.vornish.app";
    fs::create_directories(state);
    std::ofstream(state / "window-state.json")
        << R"({"main":{"width":)" << screen.w - 40 << R"(,"height":)" << screen.h - 80
        << R"(,"x":0,"y":0,"maximized":false,"fullscreen":false,"decorated":true,"visible":true}})";
    // This process's environment (the display, the session bus) with these set.
    std::map<std::string, std::string> env_map;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        env_map[kv.substr(0, kv.find('='))] = kv;
    }
    for (const std::string& kv :
         {"HOME=" + home.path().string(), "XDG_CONFIG_HOME=" + config.string(),
          "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
          "XDG_CACHE_HOME=" + (home.path() / ".cache").string(),
          "VORNISH_SOCK=" + daemon.sock().string(), "VORNISH_LOCK=" + home.lock().string(),
          "VORNISHD_BIN=" + daemon_bin.string(),
          std::string("VORNISH_UPDATE_URL=http://127.0.0.1:9/latest.json"),
          // A virtual display: no sandbox, software GL.
          std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1"),
          std::string("WEBKIT_DISABLE_DMABUF_RENDERER=1"), std::string("LIBGL_ALWAYS_SOFTWARE=1")})
        env_map[kv.substr(0, kv.find('='))] = kv;
    std::vector<std::string> env_text;
    for (auto& [k, kv] : env_map) env_text.push_back(kv);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string app_s = app.string(), err = (home.path() / "app.err").string();
    char* app_argv[] = {app_s.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t app_pid = -1;
    if (::posix_spawn(&app_pid, app_s.c_str(), &fa, nullptr, app_argv, envp.data()) != 0)
        app_pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    struct EndApp {
        pid_t pid;
        ~EndApp() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            int st;
            ::waitpid(pid, &st, 0);
        }
    } end_app{app_pid};
    if (app_pid <= 0) {
        std::fprintf(stderr, "window_flood: the app did not start\n");
        return 1;
    }

    // The banner on screen: the page has drawn the second pane.
    Box banner;
    for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
        Grab g(d, screen);
        auto [b, n] = g.find(kBannerRgb);
        if (n > 200) {
            banner = b;
            break;
        }
    }
    if (banner.w == 0) {
        std::fprintf(stderr, "window_flood: the second pane never showed\n");
        return 1;
    }
    std::this_thread::sleep_for(1s);
    // Typing goes where the second pane's prompt is, below its banner; the
    // flooded pane lies above it.
    const Box echo_box{banner.x, banner.y + banner.h, banner.w, banner.h * 4};
    // The flood's last line starts at the pane's left edge, as the banner
    // does: watching that strip keeps the reads of the screen small.
    const Box above{banner.x, 0, banner.w, std::max(1, banner.y - 4)};
    XTestFakeMotionEvent(d, DefaultScreen(d), banner.x + banner.w / 2, banner.y + banner.h * 2, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XFlush(d);
    std::this_thread::sleep_for(500ms);

    // One key; the time until the prompt's row changes on screen, or none.
    int typed = 0;
    auto echo = [&](Clock::time_point deadline) -> std::optional<double> {
        if (typed == 40) {
            key(d, XK_u, true);  // the line's kill: a fresh line for the next keys
            std::this_thread::sleep_for(100ms);
            typed = 0;
        }
        Grab before(d, echo_box);
        const auto t0 = Clock::now();
        key(d, XK_a + (typed++ % 26));
        while (Clock::now() < deadline) {
            Grab now(d, echo_box);
            if (!now.same(before)) return ms(Clock::now() - t0);
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    };
    std::vector<double> idle;
    for (int i = 0; i < 30; ++i) {
        if (auto v = echo(Clock::now() + 10s)) idle.push_back(*v);
        std::this_thread::sleep_for(30ms);
    }
    if (!idle.empty()) {
        metric("window_echo_idle_median_ms", median(idle));
        metric("window_echo_idle_p99_ms", percentile(idle, 99));
    }
    key(d, XK_u, true);

    auto web = [&] { return descendants(app_pid, "WebKitWebProces"); };
    struct Peak {
        double daemon = 0, app = 0, web = 0;
    };
    auto sample = [&](Peak& p) {
        p.daemon = std::max(p.daemon, rss_mib(daemon.pid()));
        p.app = std::max(p.app, rss_mib(app_pid));
        for (pid_t w : web()) p.web = std::max(p.web, rss_mib(w));
    };
    Peak idle_mem, flood_mem;
    for (int i = 0; i < 20; ++i, std::this_thread::sleep_for(100ms)) sample(idle_mem);
    metric("window_rss_daemon_idle_mib", idle_mem.daemon);
    metric("window_rss_host_idle_mib", idle_mem.app);
    metric("window_rss_page_idle_mib", idle_mem.web);

    // The flood, with its start and end in the surface written by the shell;
    // a second connection to the display watches for its last line.
    metric("window_flood_mb", double(fs::file_size(flood)) / 1e6);
    const fs::path start_file = home.path() / "flood.start", done_file = home.path() / "flood.done";
    std::atomic<long> marker_at{0};
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        Display* w = XOpenDisplay(nullptr);
        if (!w) return;
        while (!stop && !marker_at) {
            Grab g(w, above);
            if (g.find(kMarkerRgb).second > 200) marker_at = now_ms();
            std::this_thread::sleep_for(20ms);
        }
        XCloseDisplay(w);
    });
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            sample(flood_mem);
            std::this_thread::sleep_for(100ms);
        }
    });
    const long sent_at = now_ms();
    type_in(top, "date +%s%3N >" + start_file.string() + "; cat " + flood.string() +
                     "; date +%s%3N >" + done_file.string() + "\r");
    const auto end_by = Clock::now() + std::chrono::seconds(end_timeout_s);
    std::vector<double> during;
    int unanswered = 0;
    while (Clock::now() < end_by && !marker_at) {
        if (auto v = echo(end_by))
            during.push_back(*v);
        else
            ++unanswered;
        std::this_thread::sleep_for(30ms);
    }
    stop = true;
    watcher.join();
    auto read_ms = [](const fs::path& p) {
        std::ifstream f(p);
        long v = 0;
        f >> v;
        return v;
    };
    long done_at = 0;
    for (auto end = Clock::now() + 10s; !(done_at = read_ms(done_file)) && Clock::now() < end;)
        std::this_thread::sleep_for(20ms);
    const long start_at = read_ms(start_file);
    std::this_thread::sleep_for(2s);  // the memory a moment after the end, too
    sampling = false;
    sampler.join();
    if (start_at && done_at) metric("window_flood_cat_s", double(done_at - start_at) / 1000);
    if (marker_at && done_at) {
        metric("window_flood_end_after_cat_s", double(std::max(0L, marker_at - done_at)) / 1000);
        metric("window_flood_page_mbps",
               double(fs::file_size(flood)) / 1e6 /
                   (double(marker_at - (start_at ? start_at : sent_at)) / 1000));
    } else {
        metric("window_flood_end_timeout_s", end_timeout_s);
        std::printf("window_flood: the end marker did not show within %d s\n", end_timeout_s);
    }
    metric("window_echo_flood_n", double(during.size()));
    metric("window_echo_flood_unanswered", unanswered);
    if (!during.empty()) {
        std::printf("window_flood: echoes during the flood, in order (ms):");
        for (double v : during) std::printf(" %.0f", v);
        std::printf("\n");
        metric("window_echo_flood_median_ms", median(during));
        metric("window_echo_flood_p99_ms", percentile(during, 99));
        metric("window_echo_flood_max_ms", *std::max_element(during.begin(), during.end()));
    }
    metric("window_rss_daemon_peak_mib", flood_mem.daemon);
    metric("window_rss_daemon_growth_mib", flood_mem.daemon - idle_mem.daemon);
    metric("window_rss_host_peak_mib", flood_mem.app);
    metric("window_rss_host_growth_mib", flood_mem.app - idle_mem.app);
    metric("window_rss_page_peak_mib", flood_mem.web);
    metric("window_rss_page_growth_mib", flood_mem.web - idle_mem.web);
    XCloseDisplay(d);
    return 0;
}
