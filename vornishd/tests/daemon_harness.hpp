/*
 * Runs a real daemon process for each test, with its socket, lock and output files in a fresh
 * folder under /tmp, and talks to it over that socket. Requests go out as JSON behind a length
 * prefix; events may arrive before the matching response, so readers either gather or pass over
 * them. The fixture starts the process and waits until it accepts connections before the test body
 * runs. Frames are consumed as they are read, so what one call on a client passes over is gone for
 * the next. Waiting for data is bounded, by default to 15 seconds, so a silent daemon fails a test
 * instead of hanging it.
 */
#pragma once
// A real vornishd in a temporary home folder, and a plain blocking client
// for its socket.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vornish::test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Starts from the running test's own path, so the working folder does not matter, and tries the
// places where a build may put the program. If none exists, the first is returned and the spawn
// fails on it.
inline fs::path daemon_binary() {
    fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    for (fs::path p : {self / "vornishd", self / ".." / "vornishd" / "vornishd",
                       self / ".." / ".." / "vornishd" / "vornishd"})
        if (fs::exists(p)) return p;
    return self / "vornishd";
}

// Turns three bytes into 24 bits and then into four letters of six bits each, so "Man" gives
// "TWFu". A rest of one or two bytes is padded: "M" gives "TQ==" and "Ma" gives "TWE=".
inline std::string base64(std::string_view in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended into the higher bits.
        std::uint32_t v =
            (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        for (int k = 3; k >= 0; --k) out += a[(v >> (6 * k)) & 63];
    }
    if (in.size() - i == 1) {
        std::uint32_t v = std::uint8_t(in[i]) << 16;
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (in.size() - i == 2) {
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The wire form: a four-byte big-endian length, then the body.
inline std::string frame(const std::string& body) {
    auto n = static_cast<std::uint32_t>(body.size());
    // Each cast keeps the low eight bits, so a body of 300 bytes gets the prefix 00 00 01 2c.
    return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

// The command is an object nested in the request, as in {"cmd":{"cmd":"x"},"id":1,"kind":"req"}.
// Without arguments the "args" key is left out, not sent as null.
inline std::string request_body(std::uint64_t id, const std::string& cmd,
                                const std::optional<Json>& args = std::nullopt) {
    Json c = {{"cmd", cmd}};
    if (args) c["args"] = *args;
    return Json{{"kind", "req"}, {"id", id}, {"cmd", c}}.dump();
}

// A socket connected to `sock`, or -1.
inline int connect_unix(const fs::path& sock) {
    // Close-on-exec keeps a daemon spawned later from inheriting the client's socket. A failed
    // socket() needs no check, since connect on -1 fails as well.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed struct and the reserved last byte keep the path terminated.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Writes all of `bytes`; false once the peer is gone.
inline bool send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return; otherwise SIGPIPE would end the test program.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One frame as received: its text and its parsed form.
struct Frame {
    std::string body;
    Json json;
    bool is_evt(std::string_view name) const {
        // A missing key reads as "", so a frame without "kind" is neither an event nor a response.
        return json.value("kind", "") == "evt" && json.value("evt", "") == name;
    }
    bool is_res() const { return json.value("kind", "") == "res"; }
};

// Owns its descriptor, which is why it cannot be copied: two destructors would close the same
// number.
class Client {
public:
    // Does not fail on a refused connection; connected() tells.
    explicit Client(const fs::path& sock) : fd_(connect_unix(sock)) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }

    // The result is ignored, so a closed connection shows at the next read. Bytes go out unframed,
    // which lets a test send broken prefixes.
    void send_raw(const std::string& bytes) { (void)send_all(fd_, bytes); }
    void send_frame(const std::string& body) { send_raw(frame(body)); }

    // Sends a request and returns its id.
    std::uint64_t send(const std::string& cmd, std::optional<Json> args = std::nullopt) {
        // Ids count up from 1 within one client, which is what request() matches responses by.
        std::uint64_t id = next_id_++;
        send_frame(request_body(id, cmd, args));
        return id;
    }

    // The next frame; none on end of stream or when nothing came in time.
    std::optional<Frame> next(std::chrono::milliseconds timeout = 15s) {
        std::string prefix;
        // Prefix and body are each given the full timeout, so one call may last up to twice as
        // long.
        if (!read_exact(prefix, 4, timeout)) return std::nullopt;
        std::uint32_t n = (std::uint8_t(prefix[0]) << 24) | (std::uint8_t(prefix[1]) << 16) |
                          (std::uint8_t(prefix[2]) << 8) | std::uint8_t(prefix[3]);
        std::string body;
        if (!read_exact(body, n, timeout)) return std::nullopt;
        // With exceptions off, a body that is not JSON gives a discarded value, and the raw text
        // stays in body.
        Frame f{body, Json::parse(body, nullptr, false)};
        return f;
    }

    // True when the daemon closes the connection without sending anything.
    bool closed_without_reply(std::chrono::milliseconds timeout = 15s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char c;
        return ::recv(fd_, &c, 1, 0) <= 0;  // an end or a reset, never a byte
    }

    // Reads and discards whatever comes until the daemon closes the
    // connection; false when it is still open at the deadline.
    bool drained_until_closed(std::chrono::milliseconds timeout = 15s) {
        // The deadline is fixed once, so a daemon that keeps sending cannot push it back.
        auto end = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            if (::recv(fd_, buf, sizeof(buf), 0) <= 0) return true;
        }
    }

    // Sends a request and gathers every frame up to its response.
    struct Exchange {
        std::vector<Frame> before;  // events that came first
        Frame res;
        bool ok() const { return res.json.value("ok", false); }
        // Needs a response that has "data": on a const object, operator[] does not add a missing
        // key.
        const Json& data() const { return res.json["data"]; }
        // Output events are left out, so the list shows the order of the others however the output
        // was split up.
        std::vector<std::string> event_names() const {
            std::vector<std::string> out;
            for (const auto& f : before)
                if (f.json.value("kind", "") == "evt" && f.json.value("evt", "") != "output")
                    out.push_back(f.json.value("evt", ""));
            return out;
        }
    };
    Exchange request(const std::string& cmd, std::optional<Json> args = std::nullopt) {
        std::uint64_t id = send(cmd, std::move(args));
        Exchange ex;
        for (;;) {
            auto f = next();
            // On end of stream or timeout the response becomes a frame of kind "none", for which
            // ok() is false. The events gathered so far are kept.
            if (!f) {
                ex.res.json = Json{{"kind", "none"}};
                return ex;
            }
            // The fallback id is the largest 64-bit value, which the counter does not reach, so a
            // response without an id does not match. Responses to other ids go into `before` with
            // the events.
            if (f->is_res() && f->json.value("id", std::uint64_t(-1)) == id) {
                ex.res = std::move(*f);
                return ex;
            }
            ex.before.push_back(std::move(*f));
        }
    }

    // Reads frames until one satisfies `pred`; the frames passed over are kept.
    std::optional<Frame> wait_for(const std::function<bool(const Frame&)>& pred,
                                  std::chrono::milliseconds timeout = 15s,
                                  std::vector<Frame>* skipped = nullptr) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto f = next(left);
            if (!f) return std::nullopt;
            // The matching frame is returned and not added to `skipped`; without that list, the
            // frames passed over are dropped.
            if (pred(*f)) return f;
            if (skipped) skipped->push_back(std::move(*f));
        }
    }

private:
    // Gathers exactly n bytes under one deadline, and succeeds at once for n = 0. On failure,
    // bytes already taken from the socket are not put back.
    bool read_exact(std::string& out, std::size_t n, std::chrono::milliseconds timeout) {
        out.resize(n);
        std::size_t have = 0;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (have < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            // Asks for no more than is still lacking, so the start of the following frame stays in
            // the socket.
            ssize_t got = ::recv(fd_, out.data() + have, n - have, 0);
            if (got <= 0) return false;
            have += static_cast<std::size_t>(got);
        }
        return true;
    }

    int fd_ = -1;
    std::uint64_t next_id_ = 1;
};

// A temporary home folder with the daemon's socket and lock inside it.
class Home {
public:
    Home() {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a literal.
        char tmpl[] = "/tmp/vornishd-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    ~Home() {
        std::error_code ec;
        // The overload with an error code does not throw for file system errors, as fits a
        // destructor.
        fs::remove_all(dir_, ec);
    }
    const fs::path& dir() const { return dir_; }
    fs::path sock() const { return dir_ / "sock"; }
    fs::path lock() const { return dir_ / "daemon.lock"; }

private:
    fs::path dir_;
};

// A vornishd process; killed when the object goes unless it has ended.
class DaemonProcess {
public:
    // `tag` names the two output files, so several processes in one home need different tags to
    // keep their output apart.
    DaemonProcess(const Home& home, std::vector<std::string> args = {},
                  std::vector<std::pair<std::string, std::string>> env_over = {},
                  std::string tag = "daemon")
        : out_(home.dir() / (tag + ".out")), err_(home.dir() / (tag + ".err")) {
        // The child gets this list as its whole environment; nothing of the test runner's own
        // variables is passed on.
        std::vector<std::pair<std::string, std::string>> env = {
            {"HOME", home.dir().string()},
            {"VORNISH_SOCK", home.sock().string()},
            {"VORNISH_LOCK", home.lock().string()},
            {"VORNISH_SHELL", "/bin/sh"},
            {"SHELL", "/bin/sh"},
            {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        };
        // An override replaces the value in place, so a name does not appear twice; a new name is
        // added at the end.
        for (auto& [k, v] : env_over) {
            bool replaced = false;
            for (auto& e : env)
                if (e.first == k) {
                    e.second = v;
                    replaced = true;
                }
            if (!replaced) env.emplace_back(k, v);
        }
        std::vector<std::string> env_text;
        for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
        // Pointers are taken once env_text is complete, because a growing vector moves its
        // strings. Both vectors must live until the spawn returns. The null pointer marks the end,
        // as it does for argv.
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::string bin = daemon_binary().string();
        std::vector<std::string> argv_text{bin};
        for (auto& a : args) argv_text.push_back(a);
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns the error number itself. A pid of -1 makes the destructor leave the
        // process alone.
        if (::posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~DaemonProcess() {
        // Once the process has been waited for, its pid may belong to another one, so status_
        // guards the kill. The waitpid afterwards keeps a zombie from staying behind.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status once the process has ended; none when it runs on.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        // A process can be waited for only once, so the status is stored and later calls return
        // it.
        while (!status_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                // Death by signal is reported as 128 plus its number, as shells do: SIGKILL,
                // number 9, gives 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            // Checked after the waitpid, so even a timeout of zero looks once.
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }

    void kill_hard() {
        ::kill(pid_, SIGKILL);
        // Waiting here lets the old process be gone before a caller starts the next one on the
        // same socket and lock.
        wait_exit();
    }

    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

    // Waits until a client can connect.
    bool wait_listening(const fs::path& sock, std::chrono::milliseconds timeout = 15s) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            // The trial client disconnects at once, so the daemon sees a short connection before
            // the test's own.
            if (Client(sock).connected()) return true;
            // A daemon that has already ended ends the wait early instead of using up the timeout.
            if (wait_exit(0ms)) return false;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A fresh daemon in a temporary home for each test.
class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_start();
        start_daemon();
    }

    // For fixtures that prepare the home or the environment before the start.
    virtual void before_start() {}
    // Asked for at every start, so a restarted daemon gets these variables as well.
    virtual std::vector<std::pair<std::string, std::string>> daemon_env() { return {}; }

    void start_daemon() {
        // The new process starts before the assignment destroys the old object, so an earlier
        // daemon must have ended by then. The counter gives each start its own files: daemon0.out,
        // daemon1.out.
        daemon_ = std::make_unique<DaemonProcess>(home_, std::vector<std::string>{}, daemon_env(),
                                                  "daemon" + std::to_string(starts_++));
        ASSERT_TRUE(daemon_->wait_listening(home_.sock())) << daemon_->err();
    }

    // Ends the daemon with SIGKILL (nothing pending is saved) and starts another.
    void restart_hard() {
        // The home folder is kept, so the second daemon finds what the first had written.
        daemon_->kill_hard();
        start_daemon();
    }

    fs::path data() const { return home_.dir() / ".vornish"; }

    void TearDown() override {
        // Under the sanitizers the daemon reports its faults on standard error.
        std::string err = daemon_->err();
        // The text comes from the daemon started last, since each start writes to files of its
        // own.
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }

    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>(home_.sock());
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and needs a
        // void function.
        EXPECT_TRUE(c->connected());
        return c;
    }

    // A new, empty project folder in the home.
    fs::path new_folder() {
        fs::path folder = home_.dir() / ("project-" + std::to_string(folders_++));
        fs::create_directories(folder);
        return folder;
    }

    // Reads output events for `surface` until their text contains `needle`.
    static bool output_contains(Client& c, const std::string& surface, const std::string& needle,
                                std::chrono::milliseconds timeout = 15s) {
        // Text is gathered across events, because the needle may be split between two of them.
        // Bytes arrive as numbers: [104, 105] adds "hi". Other frames read meanwhile, responses
        // included, are dropped.
        std::string seen;
        auto f = c.wait_for(
            [&](const Frame& f) {
                if (!f.is_evt("output") || f.json["data"]["surface_id"] != surface) return false;
                for (auto& b : f.json["data"]["bytes"]) seen += char(b.get<int>());
                return seen.find(needle) != std::string::npos;
            },
            timeout);
        return f.has_value();
    }

    // Declared before daemon_, so the process is killed before its folder is removed.
    Home home_;
    std::unique_ptr<DaemonProcess> daemon_;
    int folders_ = 0;
    int starts_ = 0;
};

}  // namespace vornish::test
