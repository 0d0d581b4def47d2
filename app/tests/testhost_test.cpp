// The WebSocket test host as a browser test sees it: a real process on a
// loopback port, a stand-in daemon behind it.
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "vornish/test/temp_dir.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

namespace {

// A child process whose standard output we read line by line.
struct Child {
    // The destructor signals only a positive pid. After a failed fork this is -1, and kill(-1)
    // would go to every process the user may signal.
    pid_t pid = -1;
    FILE* out = nullptr;
    Child(std::vector<std::string> argv,
          std::vector<std::pair<std::string, std::string>> env = {}) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        pid = ::fork();
        // In the child, standard output becomes the pipe before the program is started. If it
        // cannot be started, _exit ends the child without running the test program's exit
        // handlers, and the reader sees the end of the output.
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            // Set after the fork, so the test's own environment stays as it was.
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            // execv takes an array of pointers ended by a null one. These point into `argv`, which
            // lives until the program is replaced.
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its own copy of the write end; otherwise line() would never see
        // the end of the output when the child exits.
        out = ::fdopen(fds[0], "r");
    }
    // Blocks until the child has written a line. An empty result means the end of the output or a
    // blank line, and a line of 4096 characters or more comes in pieces.
    std::string line() {
        char buf[4096];
        if (!std::fgets(buf, sizeof buf, out)) return {};
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        // Closed only after the child has been waited for, so the child never writes to a pipe
        // without a reader.
        if (out) std::fclose(out);
    }
};

struct TestHost : testing::Test {
    vornish::test::TempDir tmp{"vornish-testhost"};
    std::filesystem::path dir = tmp.path();
    std::unique_ptr<Child> daemon, host;
    json hello;
    std::string port;
    asio::io_context io;

    // The order is fixed: the daemon must report that it listens before the host is started with
    // its socket path, and the host must have printed its line before a test can know the port and
    // the token.
    void SetUp() override {
        std::string sock = (dir / "sock").string();
        daemon = std::make_unique<Child>(std::vector<std::string>{VORNISH_FAKE_DAEMON, sock});
        ASSERT_EQ(daemon->line(), "listening");
        // VORNISHD_BIN names a file that does not exist in the new temporary directory, and HOME
        // points there too, away from the user's own files.
        host = std::make_unique<Child>(std::vector<std::string>{VORNISH_TESTHOST},
                                       std::vector<std::pair<std::string, std::string>>{
                                           {"VORNISH_SOCK", sock},
                                           {"VORNISHD_BIN", (dir / "none").string()},
                                           {"HOME", dir.string()}});
        hello = json::parse(host->line());
        std::string url = hello["url"];
        port = url.substr(std::string("http://127.0.0.1:").size());
        port.pop_back();
    }
    // The host goes first, so it never runs without its daemon.
    void TearDown() override {
        host.reset();
        daemon.reset();
    }

    // Opens a new connection for each request and blocks until the whole reply is read. 11 stands
    // for HTTP/1.1. Connection errors throw and fail the test.
    http::response<http::string_body> get(const std::string& target,
                                          http::verb verb = http::verb::get) {
        beast::tcp_stream s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                static_cast<unsigned short>(std::stoi(port))));
        http::request<http::empty_body> req(verb, target, 11);
        req.set(http::field::host, "127.0.0.1");
        http::write(s, req);
        beast::flat_buffer b;
        http::response<http::string_body> res;
        http::read(s, b, res);
        return res;
    }

    // Opens the page's WebSocket; the error when the handshake is refused.
    beast::error_code open(websocket::stream<tcp::socket>& ws, const std::string& target,
                           const std::string& origin) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                              static_cast<unsigned short>(std::stoi(port))));
        // A browser adds Origin by itself, but this client does not, so it is put into the
        // handshake here. It has to be set before handshake() sends the request.
        ws.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& r) { r.set(http::field::origin, origin); }));
        beast::error_code ec;
        // The form with an error code does not throw, so tests can check a refused handshake as an
        // ordinary result.
        ws.handshake("127.0.0.1:" + port, target, ec);
        return ec;
    }
};

// One post over the page's wire: {"n","text"} out, {"n","answer"} back.
json post(websocket::stream<tcp::socket>& ws, int n, const json& msg) {
    // Takes the very next frame as the answer, so it suits calls that cause no delivery in
    // between; a {"deliver":...} frame has no matching "n" and would fail the check. Both the
    // message and the answer are JSON inside a string, hence the two dumps and the two parses.
    ws.text(true);
    ws.write(asio::buffer(json{{"n", n}, {"text", msg.dump()}}.dump()));
    beast::flat_buffer b;
    ws.read(b);
    json frame = json::parse(beast::buffers_to_string(b.data()));
    EXPECT_EQ(frame["n"], n);
    return json::parse(frame["answer"].get<std::string>());
}

}  // namespace

TEST_F(TestHost, ServesTheEmbeddedFilesAsTheWindowDoes) {
    auto index = get("/");
    EXPECT_EQ(index.result(), http::status::ok);
    EXPECT_EQ(index[http::field::content_type], "text/html");
    EXPECT_NE(index.body().find("<html"), std::string::npos);
    // A path that matches no file gets the index page with status 200, not a 404, and the query
    // plays no part in the lookup.
    auto fallback = get("/no/such/file.js?x=1");
    EXPECT_EQ(fallback.result(), http::status::ok);
    EXPECT_EQ(fallback.body(), index.body());
    for (auto* res : {&index, &fallback}) {
        EXPECT_EQ(res->find("Content-Security-Policy"), res->end());
        EXPECT_EQ(res->find("Content-Security-Policy-Report-Only"), res->end());
    }
    EXPECT_EQ(get("/", http::verb::post).result(), http::status::method_not_allowed);
    // Without a token and with a wrong one the reply is the same, 403.
    EXPECT_EQ(get("/__control/notifications").result(), http::status::forbidden);
    EXPECT_EQ(get("/__control/notifications?token=wrong").result(), http::status::forbidden);
}

// Each refusal changes one thing against the accepted handshake: a wrong token, no token, a
// foreign origin. Each attempt uses its own stream, because a refused one cannot be used again.
TEST_F(TestHost, TheWebSocketNeedsTheTokenAndOurOrigin) {
    std::string origin = "http://127.0.0.1:" + port;
    std::string token = hello["token"];
    {
        websocket::stream<tcp::socket> ws(io);
        EXPECT_TRUE(open(ws, "/__ipc?token=wrong", origin));
    }
    {
        websocket::stream<tcp::socket> ws(io);
        EXPECT_TRUE(open(ws, "/__ipc", origin));
    }
    {
        websocket::stream<tcp::socket> ws(io);
        EXPECT_TRUE(open(ws, "/__ipc?token=" + token, "http://evil.example"));
    }
    websocket::stream<tcp::socket> ws(io);
    ASSERT_FALSE(open(ws, "/__ipc?token=" + token, origin));
    EXPECT_EQ(
        post(ws, 1,
             {{"k", "call"}, {"cmd", "health"}, {"args", json::object()}})["value"]["version"],
        "0.1.3");
    // The daemon prints this when the request reaches it, which shows that the answer came through
    // it and was not made up by the host.
    EXPECT_EQ(daemon->line(), "req health");
}

TEST_F(TestHost, FocusIsSetByTheTestAndNotificationsAreRecorded) {
    std::string token = hello["token"];
    websocket::stream<tcp::socket> ws(io);
    ASSERT_FALSE(open(ws, "/__ipc?token=" + token, "http://127.0.0.1:" + port));
    // Focus starts as true, so the later false can only come from the control request in between.
    EXPECT_EQ(post(ws, 1, {{"k", "op"}, {"op", "window.is_focused"}}),
              json({{"ok", true}, {"value", true}}));
    EXPECT_EQ(get("/__control/focus?token=" + token + "&value=false", http::verb::post).result(),
              http::status::ok);
    EXPECT_EQ(post(ws, 2, {{"k", "op"}, {"op", "window.is_focused"}}),
              json({{"ok", true}, {"value", false}}));
    // An operation the page may not use is answered with an error, and the connection goes on
    // working: the next posts use the same socket.
    EXPECT_EQ(post(ws, 3, {{"k", "op"}, {"op", "window.set_title"}, {"args", {{"title", "x"}}}}),
              json({{"ok", false}, {"error", "window.set_title not allowed"}}));
    EXPECT_EQ(post(ws, 4,
                   {{"k", "op"},
                    {"op", "notification.notify"},
                    {"args", {{"title", "done"}, {"body", "b"}}}}),
              json({{"ok", true}, {"value", nullptr}}));
    // Asked for after the notify call was answered, so the entry is already in the list.
    auto notes = get("/__control/notifications?token=" + token);
    EXPECT_EQ(json::parse(notes.body()), json::parse(R"([{"title":"done","body":"b"}])"));
    // An unknown command gives the same text as Page::run does in the in-process tests.
    EXPECT_EQ(post(ws, 5, {{"k", "call"}, {"cmd", "no_such_command"}}),
              json({{"ok", false}, {"error", "Command no_such_command not found"}}));
}
