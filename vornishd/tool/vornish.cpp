// vornish: the small command the agent hooks run beside vornishd.
//
//   vornish notify --surface <id> --state work|wait|done|error|idle
//
// sends set_state for that surface to the daemon's socket (VORNISH_SOCK,
// else ~/.vornish/sock) and waits for the answer. An agent waits for its
// hooks, so the whole exchange has one short deadline; a daemon that is not
// there, does not answer or refuses ends the command with a message and
// status 1, wrong arguments with status 2.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lifecycle.hpp"
#include "text_util.hpp"
#include "vornish/proto/codec.hpp"
#include "vornish/proto/wire.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace proto = vornish::proto;
namespace fs = std::filesystem;

// Turns the command line into one request on the daemon's Unix socket and the reply into an exit
// status. The arguments are parsed completely before any socket is opened, so a usage error never
// reaches the daemon. One end time, taken at the start of the exchange, is shared by the waits for
// sending and receiving, so no step gets a fresh allowance. Failures travel up as text or false,
// and a single helper prints them and supplies the status.
constexpr auto kDeadline = std::chrono::seconds(2);
constexpr int kUsage = 2;
constexpr int kFailed = 1;

constexpr std::string_view kUsageText =
    "usage: vornish notify --surface <id> --state work|wait|done|error|idle\n";

// Returns the status it was given, so callers can report and leave in one statement. The usage
// text follows only for wrong arguments, where it helps.
int fail(int status, const std::string& msg) {
    std::fprintf(stderr, "vornish: %s\n", msg.c_str());
    if (status == kUsage) std::fputs(kUsageText.data(), stderr);
    return status;
}

struct Notify {
    std::string surface;
    proto::SurfaceState state{};
};

// The position in the name table is cast straight to the enum, so this relies on the names
// standing in enumerator order with values counting up from 0. The match is exact and
// case-sensitive.
std::optional<proto::SurfaceState> state_named(std::string_view name) {
    const auto& names = proto::json::EnumInfo<proto::SurfaceState>::names;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<proto::SurfaceState>(i);
    return std::nullopt;
}

// The arguments after "notify"; an error text when they are wrong. A value
// that looks like an option counts as missing: an unset $VORNISH_SURFACE_ID
// leaves "--surface --state done".
std::variant<Notify, std::string> parse_notify(int argc, char** argv) {
    std::optional<std::string> surface, state;
    // Starts at 2 because argv[0] is the program and argv[1] the command. The options may come in
    // either order.
    for (int i = 2; i < argc; ++i) {
        std::string_view opt = argv[i];
        std::optional<std::string>* slot = opt == "--surface" ? &surface
                                           : opt == "--state" ? &state
                                                              : nullptr;
        if (!slot) return "unknown argument " + std::string(opt);
        // A filled slot means a repeat, which is refused so that neither value silently wins.
        if (*slot) return std::string(opt) + " given twice";
        if (i + 1 >= argc || std::string_view(argv[i + 1]).starts_with("--") || !*argv[i + 1])
            return std::string(opt) + " needs a value";
        *slot = argv[++i];
    }
    if (!surface) return std::string("--surface is missing");
    if (!state) return std::string("--state is missing");
    auto s = state_named(*state);
    if (!s) return "unknown state " + *state;
    return Notify{*surface, *s};
}

fs::path socket_path() {
    // An unset, empty or non-UTF-8 variable gives no value here and falls through to the home
    // folder. An empty path as the result tells the caller that there is no home folder either.
    if (auto s = vornish::daemon::text::env_text("VORNISH_SOCK")) return *s;
    auto home = vornish::daemon::lifecycle::home_dir();
    if (!home) return {};
    return *home / vornish::daemon::lifecycle::kDataFolder /
           vornish::daemon::lifecycle::kSocketName;
}

int remaining_ms(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as "wait forever"; at 0 it still reports
    // a descriptor that is already ready.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events`; false at the deadline.
bool wait_ready(int fd, short events, Clock::time_point end) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remaining_ms(end));
        if (n > 0) return true;
        // A signal restarts the wait with the time that is left, computed anew from the fixed end.
        // Other poll errors count as not ready.
        if (n == 0 || errno != EINTR) return false;
    }
}

// Owns one non-blocking socket and closes it on destruction. Call open first and go on only if it
// returned no error text; the descriptor is -1 until then.
class Connection {
public:
    explicit Connection(Clock::time_point end) : end_(end) {}
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::optional<std::string> open(const fs::path& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Equal length is refused too, which leaves room for the terminating zero that the zeroed
        // address already holds.
        if (path.native().size() >= sizeof(addr.sun_path))
            return "socket path too long: " + path.string();
        std::memcpy(addr.sun_path, path.c_str(), path.native().size());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return {};
        if (errno != EINPROGRESS && errno != EAGAIN)
            return "vornishd is not running at " + path.string() + " (" + std::strerror(errno) +
                   ")";
        // A full listen queue: wait for room until the deadline.
        int err = 0;
        socklen_t len = sizeof(err);
        if (!wait_ready(fd_, POLLOUT, end_) ||
            ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return "vornishd at " + path.string() + " did not take the connection";
        return {};
    }

    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            // The kernel may take only part of the bytes, so the view shrinks by what was accepted
            // and the loop sends the rest. EAGAIN means the buffer is full, and only then is there
            // a wait.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN && wait_ready(fd_, POLLOUT, end_)) continue;
            return false;
        }
        return true;
    }

    bool read_exact(char* out, std::size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd_, out, n, 0);
            if (got > 0) {
                out += got;
                n -= static_cast<std::size_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN && wait_ready(fd_, POLLIN, end_)) continue;
            // Also reached when recv returns 0, meaning the daemon closed the connection before
            // all n bytes came; a partial read is never passed off as complete.
            return false;
        }
        return true;
    }

    // The next frame's envelope; an error text when none came in time.
    std::variant<proto::Envelope, std::string> next() {
        unsigned char prefix[4];
        if (!read_exact(reinterpret_cast<char*>(prefix), 4))
            return std::string("no answer from vornishd");
        const std::uint32_t len = proto::frame_length(prefix);
        // Checked before the body is allocated, so a bad length prefix cannot ask for a huge
        // buffer.
        if (len > proto::MAX_FRAME_LEN) return std::string("vornishd sent a frame too large");
        std::string body(len, '\0');
        if (!read_exact(body.data(), len)) return std::string("no answer from vornishd");
        auto env = proto::decode_envelope(body);
        if (!env) return "vornishd sent a message this tool cannot read: " + env.error;
        return std::move(*env);
    }

private:
    Clock::time_point end_;
    int fd_ = -1;
};

int notify(const Notify& args) {
    auto end = Clock::now() + kDeadline;
    fs::path sock = socket_path();
    if (sock.empty()) return fail(kFailed, "no home folder to find the daemon's socket in");

    Connection conn(end);
    if (auto err = conn.open(sock)) return fail(kFailed, *err);

    constexpr std::uint64_t kId = 1;
    std::string body;
    proto::encode_envelope(body, proto::Req{kId, proto::cmd::SetState{args.surface, args.state}});
    auto n = static_cast<std::uint32_t>(body.size());
    // The length prefix is four bytes, highest first, and counts the body alone: a body of 300
    // bytes gets 00 00 01 2C.
    std::string frame{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    frame += body;
    if (!conn.send_all(frame))
        return fail(kFailed, "could not send to vornishd at " + sock.string());

    // Events broadcast to every client may come before the answer.
    for (;;) {
        auto got = conn.next();
        if (auto* err = std::get_if<std::string>(&got)) return fail(kFailed, *err);
        auto* res = std::get_if<proto::Res>(&std::get<proto::Envelope>(got));
        // Only a response carrying the request's own id settles the outcome; other messages are
        // read and dropped.
        if (!res || res->id != kId) continue;
        if (res->ok) return 0;
        if (res->error) return fail(kFailed, res->error->code + ": " + res->error->msg);
        return fail(kFailed, "vornishd refused the state");
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return fail(kUsage, "no command given");
    std::string_view command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsageText.data(), stdout);
        return 0;
    }
    if (command != "notify") return fail(kUsage, "unknown command " + std::string(command));
    // Holds either the parsed arguments or an error text, and the text is ruled out before the
    // arguments are taken.
    auto parsed = parse_notify(argc, argv);
    if (auto* err = std::get_if<std::string>(&parsed)) return fail(kUsage, *err);
    return notify(std::get<Notify>(parsed));
}
