// A placeholder back end for building and testing the shells before the
// real one is linked in (tests only, never shipped). The set-up step makes
// one connection to the daemon socket and prints the set-up diagnostic when
// that fails; `health` and `status` are sent to the daemon and its data
// answered, and a successful `health` is followed by one "vornish:evt" (so
// the page's event road is used too); every other name is not a command.
#include "bridge/backend.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/post.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace vornish::app {

namespace {

struct Conn {
    int fd = -1;
    std::mutex mu;
    std::uint64_t next_id = 1;
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
};

std::string socket_path() {
    const char* s = std::getenv("VORNISH_SOCK");
    if (s && *s) return s;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    return std::string(home) + "/.vornish/sock";
}

bool write_all(int fd, const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// One request, one response (this placeholder sends one at a time).
bool request(Conn& c, const std::string& cmd, Json& data, std::string& error) {
    std::lock_guard lk(c.mu);
    nlohmann::ordered_json env = {{"kind", "req"}, {"id", c.next_id++}, {"cmd", {{"cmd", cmd}}}};
    std::string body = env.dump();
    std::uint32_t len = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                      static_cast<char>(len >> 8), static_cast<char>(len)};
    frame += body;
    if (!write_all(c.fd, frame)) {
        error = "daemon writer closed";
        return false;
    }
    unsigned char head[4];
    if (!read_all(c.fd, reinterpret_cast<char*>(head), 4)) {
        error = "reply slot dropped";
        return false;
    }
    std::size_t n = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) |
                    (std::size_t(head[2]) << 8) | head[3];
    std::string reply(n, '\0');
    if (!read_all(c.fd, reply.data(), n)) {
        error = "reply slot dropped";
        return false;
    }
    Json res = Json::parse(reply, nullptr, false);
    if (res.is_discarded() || !res.is_object()) {
        error = "unexpected reply";
        return false;
    }
    if (res.value("ok", false)) {
        data = res.contains("data") ? res["data"] : Json();
        return true;
    }
    error = res.contains("error")
                ? res["error"].value("code", "") + ": " + res["error"].value("msg", "")
                : "error";
    return false;
}

}  // namespace

void backend_setup(AppRef app) {
    std::string path = socket_path();
    std::string error;
    int fd = -1;
    if (path.empty()) {
        error = "no home";
    } else {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            error = std::string("could not connect to ") + path + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        std::fprintf(stderr,
                     "vornish: could not connect to vornishd: %s \u2014 start it manually or set "
                     "VORNISHD_BIN/VORNISH_SOCK\n",
                     error.c_str());
        std::fflush(stderr);
        return;
    }
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    app->state().put(conn);
}

bool backend_dispatch(AppRef app, Call&& call) {
    if (call.name != "health" && call.name != "status") return false;
    auto conn = app->state().get_as<Conn>();
    if (!conn) {
        call.answer->reject("no shared state registered for argument `state` of command `" +
                            call.name + "`");
        return true;
    }
    boost::asio::post(app->blocking(), [app, conn, name = call.name, answer = call.answer] {
        Json data;
        std::string error;
        if (request(*conn, name, data, error)) {
            if (name == "health") app->emit("vornish:evt", Json{{"evt", "events_cleared"}});
            answer->resolve(std::move(data));
        } else {
            answer->reject(error);
        }
    });
    return true;
}

}  // namespace vornish::app
