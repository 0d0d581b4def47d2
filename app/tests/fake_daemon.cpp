// A stand-in daemon for the app's window tests: listens on the socket path
// it is given, prints "req <command>" on standard output for every request
// (flushed at once, so a test can wait for it) and answers each with a
// success; `health` gets a health record. With `--forward <socket>` it
// answers nothing itself: each connection is relayed to the real daemon
// listening there, and the requests are still printed.
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool read_all(int fd, char* p, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Connects to a listening socket; -1 when nothing listens.
int connect_to(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Client to daemon frame by frame (printing each request), daemon to client
// as it comes.
void relay(int client, const char* target) {
    int daemon = connect_to(target);
    if (daemon < 0) {
        ::close(client);
        return;
    }
    std::thread back([client, daemon] {
        char buf[65536];
        for (;;) {
            ssize_t r = ::read(daemon, buf, sizeof buf);
            if (r <= 0 || !send_all(client, buf, static_cast<std::size_t>(r))) break;
        }
        ::shutdown(client, SHUT_RDWR);
    });
    for (;;) {
        unsigned char head[4];
        if (!read_all(client, reinterpret_cast<char*>(head), 4)) break;
        std::size_t n = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) |
                        (std::size_t(head[2]) << 8) | head[3];
        if (n > (16u << 20)) break;
        std::string body(n, '\0');
        if (!read_all(client, body.data(), n)) break;
        auto env = nlohmann::ordered_json::parse(body, nullptr, false);
        if (!env.is_discarded() && env.value("kind", "") == "req") {
            std::printf("req %s\n", env["cmd"].value("cmd", "").c_str());
            std::fflush(stdout);
        }
        if (!send_all(daemon, reinterpret_cast<char*>(head), 4) ||
            !send_all(daemon, body.data(), n))
            break;
    }
    ::shutdown(daemon, SHUT_RDWR);
    back.join();
    ::close(daemon);
    ::close(client);
}

void serve(int fd) {
    for (;;) {
        unsigned char head[4];
        if (!read_all(fd, reinterpret_cast<char*>(head), 4)) break;
        std::size_t n = (std::size_t(head[0]) << 24) | (std::size_t(head[1]) << 16) |
                        (std::size_t(head[2]) << 8) | head[3];
        if (n > (16u << 20)) break;
        std::string body(n, '\0');
        if (!read_all(fd, body.data(), n)) break;
        auto env = nlohmann::ordered_json::parse(body, nullptr, false);
        if (env.is_discarded() || env.value("kind", "") != "req") continue;
        std::string cmd = env["cmd"].value("cmd", "");
        std::printf("req %s\n", cmd.c_str());
        std::fflush(stdout);
        nlohmann::ordered_json res = {{"kind", "res"}, {"id", env["id"]}, {"ok", true}};
        if (cmd == "health")
            res["data"] = {
                {"version", "0.1.3"}, {"build", "fake"}, {"pid", ::getpid()}, {"started_at_ms", 0}};
        std::string out = res.dump();
        std::uint32_t len = static_cast<std::uint32_t>(out.size());
        std::string frame{static_cast<char>(len >> 24), static_cast<char>(len >> 16),
                          static_cast<char>(len >> 8), static_cast<char>(len)};
        frame += out;
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(frame.size()))
            break;
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const bool forward = argc == 4 && std::string(argv[2]) == "--forward";
    if (argc != 2 && !forward) {
        std::fprintf(stderr, "usage: fake-daemon <socket path> [--forward <daemon socket>]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
    ::unlink(argv[1]);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 16) != 0) {
        std::perror("fake-daemon: bind");
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) {
        int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (forward)
            std::thread(relay, fd, argv[3]).detach();
        else
            std::thread(serve, fd).detach();
    }
}
