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
#include <string_view>
#include <thread>

#include "vornish/test/frames.hpp"

namespace {

using vornish::test::connect_unix;
using vornish::test::frame;
using vornish::test::FrameReader;
using vornish::test::send_all;

// The daemon's frame limit: a longer one ends the connection.
constexpr std::size_t kMaxBody = 16u << 20;

// Client to daemon frame by frame (printing each request), daemon to client
// as it comes.
void relay(int client, const char* target) {
    int daemon = connect_unix(target);
    if (daemon < 0) {
        ::close(client);
        return;
    }
    std::thread back([client, daemon] {
        char buf[65536];
        for (;;) {
            ssize_t r = ::read(daemon, buf, sizeof buf);
            if (r <= 0 || !send_all(client, std::string_view(buf, static_cast<std::size_t>(r))))
                break;
        }
        ::shutdown(client, SHUT_RDWR);
    });
    FrameReader frames(1 << 16, kMaxBody);
    while (auto body = frames.next(client, std::nullopt)) {
        auto env = nlohmann::ordered_json::parse(*body, nullptr, false);
        if (!env.is_discarded() && env.value("kind", "") == "req") {
            std::printf("req %s\n", env["cmd"].value("cmd", "").c_str());
            std::fflush(stdout);
        }
        if (!send_all(daemon, frame(*body))) break;
    }
    ::shutdown(daemon, SHUT_RDWR);
    back.join();
    ::close(daemon);
    ::close(client);
}

void serve(int fd) {
    FrameReader frames(1 << 16, kMaxBody);
    while (auto body = frames.next(fd, std::nullopt)) {
        auto env = nlohmann::ordered_json::parse(*body, nullptr, false);
        if (env.is_discarded() || env.value("kind", "") != "req") continue;
        std::string cmd = env["cmd"].value("cmd", "");
        std::printf("req %s\n", cmd.c_str());
        std::fflush(stdout);
        nlohmann::ordered_json res = {{"kind", "res"}, {"id", env["id"]}, {"ok", true}};
        if (cmd == "health")
            res["data"] = {
                {"version", "0.1.3"}, {"build", "fake"}, {"pid", ::getpid()}, {"started_at_ms", 0}};
        if (!send_all(fd, frame(res.dump()))) break;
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
