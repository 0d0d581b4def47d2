// A big paste from the page: a 4 MiB `input` posted as the page posts it (the
// message text, through the host's page side, the back end and a real
// vornishd into a program that reads everything), and a `health` posted right
// behind it. Times, from the first post: the paste's answer, and how long the
// health answer came after it. The first paste of the process is given apart
// (its memory is fresh, and a page fault per page of it costs much on a
// virtual machine), with the page faults of each paste and the memory the
// host still holds after the last one. A plain program (arguments are
// ignored).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "bridge/backend.hpp"
#include "harness.hpp"
#include "lib/access.hpp"
#include "shell/page_core.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vornish::app::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPasteBytes = 4 << 20;
constexpr int kRuns = 7;

// The host side of a window: posts in, answers out through the drain.
struct Window {
    vornish::app::PageAccessTable access = vornish::app::build_access_table();
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    std::shared_ptr<vornish::app::shell::HostCore> core;

    Window() {
        vornish::app::shell::HostCore::Options o;
        o.info = {"vornish", VORNISH_VERSION};
        o.access = &access;
        o.config.setup = vornish::app::backend_setup;
        o.config.dispatch = vornish::app::backend_dispatch;
        o.wake = [this] {
            std::lock_guard lk(mu);
            woken = true;
            cv.notify_all();
        };
        core = vornish::app::shell::HostCore::create(std::move(o));
        core->run_setup();
    }
    // Posts `text`; `done` gets the answer text and its time.
    void post(const std::string& text, std::function<void(const std::string&)> done) {
        core->handle_post(text, {true, "main", "main"}, std::move(done));
    }
    // Runs the drain as the main loop would until `finished` holds.
    void pump(const std::function<bool()>& finished) {
        while (!finished()) {
            std::unique_lock lk(mu);
            cv.wait_for(lk, 100ms, [&] { return woken; });
            woken = false;
            lk.unlock();
            for (auto& step : core->drain())
                if (auto* a = std::get_if<vornish::app::shell::AnswerStep>(&step))
                    a->reply(a->text);
        }
    }
    // One call, answered: its value, or exits on an error.
    Json run(const std::string& cmd, const Json& args) {
        std::string answer;
        post(Json{{"k", "call"}, {"cmd", cmd}, {"args", args}}.dump(),
             [&](const std::string& a) { answer = a; });
        pump([&] { return !answer.empty(); });
        Json j = Json::parse(answer);
        if (!j["ok"].get<bool>()) {
            std::fprintf(stderr, "paste: %s failed: %s\n", cmd.c_str(), answer.c_str());
            std::exit(1);
        }
        return j["value"];
    }
};

// Text as a paste holds it: printable lines.
std::string paste_message(const std::string& surface) {
    std::mt19937 rng(7);
    std::string text =
        R"({"k":"call","cmd":"input","args":{"surfaceId":")" + surface + R"(","data":[)";
    for (std::size_t i = 0; i < kPasteBytes; ++i) {
        int b = i % 80 == 79 ? '\n' : ' ' + static_cast<int>(rng() % 95);
        if (i) text += ',';
        text += std::to_string(b);
    }
    return text + "]}}";
}

// Minor page faults so far: this process, and another one's from /proc.
long own_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}
long faults_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));  // after the name
    std::string field;
    for (int i = 3; i <= 10 && rest >> field; ++i) {
    }  // the tenth field: minflt
    return std::atol(field.c_str());
}

// This process's resident memory in MiB.
double resident_mib() {
    std::ifstream f("/proc/self/statm");
    long size = 0, resident = 0;
    f >> size >> resident;
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    vornish::test::TempHome home{"vornish-paste-bench"};
    vornish::test::set_env(home.env());
    ::setenv("VORNISH_SHELL", "/bin/sh", 1);
    ::setenv("VORNISHD_BIN", vornish::test::daemon_binary().c_str(), 1);
    ::setenv("VORNISH_UPDATE_URL", "not an address", 1);

    Window w;
    pid_t daemon = w.run("health", Json::object())["pid"].get<pid_t>();
    std::string wid = w.run("open", {{"path", home.str()}})["workspace_id"];
    std::string sid = w.run("new_surface", {{"workspaceId", wid},
                                            {"command", "/bin/sh"},
                                            {"args", {"-c", "stty raw -echo; exec cat >/dev/null"}},
                                            {"cols", 80},
                                            {"rows", 24}})["surface_id"];
    std::this_thread::sleep_for(300ms);  // the program has set its terminal up

    const std::string paste = paste_message(sid);
    const std::string health = R"({"k":"call","cmd":"health","args":{}})";
    std::vector<double> paste_ms, behind_ms,
        held_ms;  // held: the post itself, on the page's thread
    const double resident_before = resident_mib();
    for (int i = 0; i < kRuns; ++i) {
        std::string paste_answer, health_answer;
        Clock::time_point paste_at{}, health_at{};
        const long host_faults = own_faults(), daemon_faults = faults_of(daemon);
        const auto t0 = Clock::now();
        w.post(paste, [&](const std::string& a) {
            paste_answer = a;
            paste_at = Clock::now();
        });
        held_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        w.post(health, [&](const std::string& a) {
            health_answer = a;
            health_at = Clock::now();
        });
        w.pump([&] { return !paste_answer.empty() && !health_answer.empty(); });
        if (paste_answer.find(R"("ok":true)") == std::string::npos ||
            health_answer.find(R"("ok":true)") == std::string::npos) {
            std::fprintf(stderr, "paste: %s / %s\n", paste_answer.substr(0, 200).c_str(),
                         health_answer.substr(0, 200).c_str());
            return 1;
        }
        paste_ms.push_back(std::chrono::duration<double, std::milli>(paste_at - t0).count());
        behind_ms.push_back(
            std::chrono::duration<double, std::milli>(health_at - paste_at).count());
        std::printf(
            "paste %d%s: answered %.1f ms (the post held the page's thread %.1f ms), health "
            "%.1f ms after it; page faults: host %ld, daemon %ld\n",
            i + 1, i == 0 ? " (the first in this process)" : "", paste_ms.back(), held_ms.back(),
            behind_ms.back(), own_faults() - host_faults, faults_of(daemon) - daemon_faults);
        std::this_thread::sleep_for(200ms);  // the program reads the paste away
    }
    const double kept = resident_mib() - resident_before;
    const double p = median(paste_ms), b = median(behind_ms);
    std::printf(
        "page paste of %zu bytes  nproc=%ld  runs=%d  first answered=%.1f ms"
        "  answered median=%.1f ms (max %.1f)  health behind it median=%.1f ms (max %.1f)"
        "  host memory kept after the pastes=%+.1f MiB  (targets: <= 300 ms, <= 50 ms)\n",
        kPasteBytes, ::sysconf(_SC_NPROCESSORS_ONLN), kRuns, paste_ms.front(), p,
        *std::max_element(paste_ms.begin(), paste_ms.end()), b,
        *std::max_element(behind_ms.begin(), behind_ms.end()), kept);
    vornish::bench::metric("page_paste_first_ms", paste_ms.front());
    vornish::bench::metric("page_paste_4mib_ms", p);
    vornish::bench::metric("page_paste_health_behind_ms", b);
    vornish::bench::metric("page_paste_host_kept_mib", kept);

    ::kill(daemon, SIGTERM);
    std::error_code ec;
    fs::remove_all(home.path(), ec);  // std::_Exit skips the destructors
    std::fflush(stdout);
    std::_Exit(0);  // the host's runtime threads need no orderly end here
}
