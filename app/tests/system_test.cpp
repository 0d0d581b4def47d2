// The commands that need no daemon: the update check against a local HTTP
// server, version parsing, font ordering and opening links through a stub
// xdg-open.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "bridge/system.hpp"
#include "bridge/update.hpp"
#include "test_host.hpp"
#include "vornish/test/env.hpp"
#include "vornish/test/files.hpp"
#include "vornish/test/temp_dir.hpp"

namespace vornish::test {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// A tiny HTTP server on 127.0.0.1: path -> status, body and Location.
class ManifestServer {
public:
    // `location` goes out as a Location header only when it is not empty, so the redirect rows in
    // the table are the ones that fill it.
    struct Route {
        unsigned status = 200;
        std::string body;
        std::string location;
    };

    // Port 0 lets the system pick a free port. The acceptor is bound and listening before the
    // thread starts, so url() is valid and a client can connect as soon as the constructor
    // returns. The thread starts in the body, not in the initialiser list, because `stopping_` is
    // declared after `thread_` and must exist before serve() reads it.
    explicit ManifestServer(std::map<std::string, Route> routes)
        : routes_(std::move(routes)),
          acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }
    // The flag must be set before the poke. serve() sits in a blocking accept that a flag alone
    // cannot end, and it tests the flag as soon as the connection comes in. The other way round it
    // could take the poke for a client and wait for a request on a socket that stays open while
    // join() waits.
    ~ManifestServer() {
        stopping_ = true;
        boost::system::error_code ec;
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
        thread_.join();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
    }

private:
    // Handles one connection at a time and one request per connection. A client that follows a
    // redirect therefore comes back on a new connection, which the next turn of the loop takes.
    void serve() {
        for (;;) {
            tcp::socket sock(io_);
            boost::system::error_code ec;
            acceptor_.accept(sock, ec);
            if (ec || stopping_) return;
            boost::beast::flat_buffer buf;
            http::request<http::string_body> req;
            http::read(sock, buf, req, ec);
            if (ec) continue;
            auto it = routes_.find(std::string(req.target()));
            Route r = it == routes_.end() ? Route{404, "missing", ""} : it->second;
            http::response<http::string_body> res{static_cast<http::status>(r.status),
                                                  req.version()};
            if (!r.location.empty()) res.set(http::field::location, r.location);
            res.body() = r.body;
            // Derives Content-Length from the body, so it has to come after the body is set.
            res.prepare_payload();
            res.keep_alive(false);
            http::write(sock, res, ec);
            sock.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    std::map<std::string, Route> routes_;
    // Declared before the acceptor because the acceptor is built on it, and members are
    // initialised in declaration order.
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

TEST(UpdateCheck, ManifestTable) {
    // Leading blanks are valid JSON, so this is a well-formed manifest with a newer version,
    // 2097152 + 19 bytes long. Its size is what has to make the check give no version.
    std::string big = std::string(2 * 1024 * 1024, ' ') + R"({"version":"9.0.0"})";
    ManifestServer server({
        {"/newer", {200, R"({"version":"0.1.10","url":"https://example.org/dl"})", ""}},
        {"/beta", {200, R"({"version":"0.1.3-beta"})", ""}},
        {"/same", {200, R"({"version":" v0.1.3 ","url":""})", ""}},
        {"/number", {200, R"({"version":5,"url":"https://example.org/u"})", ""}},
        {"/array", {200, R"(["0.2.0"])", ""}},
        {"/404", {404, R"({"version":"9.9.9"})", ""}},
        {"/500", {500, R"({"version":"9.9.9"})", ""}},
        {"/text", {200, "hello", ""}},
        {"/two", {200, "{} {}", ""}},
        {"/moved", {302, "", "/newer"}},
        {"/loop", {302, "", "/loop"}},
        {"/big", {200, big, ""}},
    });
    // The address expected when a manifest is unusable or has no "url". The "/same" row shows that
    // an empty "url" that is present is kept, not replaced by this one.
    const std::string dflt = "https://vornish.invalid/download/vornish.dmg";
    struct Case {
        std::string address;
        std::string latest;
        bool has_update;
        std::string url;
    };
    const std::vector<Case> cases = {
        {server.url("/newer"), "0.1.10", true, "https://example.org/dl"},
        {server.url("/moved"), "0.1.10", true, "https://example.org/dl"},
        {server.url("/beta"), "0.1.3-beta", false, dflt},
        {server.url("/same"), " v0.1.3 ", false, ""},
        {server.url("/number"), "", false, "https://example.org/u"},
        {server.url("/array"), "", false, dflt},
        {server.url("/404"), "", false, dflt},
        {server.url("/500"), "", false, dflt},
        {server.url("/text"), "", false, dflt},
        {server.url("/two"), "", false, dflt},
        {server.url("/loop"), "", false, dflt},
        {server.url("/big"), "", false, dflt},
        {server.url("/newer").substr(7), "", false, dflt},  // no scheme: not an address
        {"file:///etc/hostname", "", false, dflt},
        {"gopher://127.0.0.1/", "", false, dflt},
    };
    for (const auto& c : cases) {
        ::setenv("VORNISH_UPDATE_URL", c.address.c_str(), 1);
        // The dumps are compared as text, so the keys are added in the order the answer must have.
        Json want = Json::object();
        want["current"] = "0.1.3";
        want["latest"] = c.latest;
        want["has_update"] = c.has_update;
        want["url"] = c.url;
        EXPECT_EQ(app::check_update("0.1.3").dump(), want.dump()) << c.address;
    }
}

// Takes the same check through Page and the dispatcher, so it also covers the command's name and
// the current version taken from the host's AppInfo.
TEST(UpdateCheck, RunsThroughTheDispatcherWithoutBridge) {
    ManifestServer server(
        {{"/m", {200, R"({"version":"1.0.0","url":"https://example.org/x"})", ""}}});
    ::setenv("VORNISH_UPDATE_URL", server.url("/m").c_str(), 1);
    auto host = std::make_shared<TestHost>();
    auto out = Page(host).run("check_update");
    ASSERT_TRUE(out.value);
    EXPECT_EQ(
        out.value->dump(),
        R"({"current":"0.1.3","latest":"1.0.0","has_update":true,"url":"https://example.org/x"})");
}

TEST(UpdateCheck, ParseVersion) {
    struct Case {
        std::string text;
        app::Version want;
    };
    // A part that is no number counts as 0 and leaves the others alone: "1.2.3+build" ends in
    // "3+build" and gives {1, 2, 0}, while "-rc.1" is dropped and keeps the 3. Leading small "v"s
    // are skipped, a capital one is not. 18446744073709551616 is 2^64, one more than 64 bits hold.
    // The literals with byte escapes are split because a hex escape would swallow the digit that
    // follows it.
    const std::vector<Case> cases = {
        {" v1.2.3 ", {1, 2, 3}},
        {"1.2", {1, 2, 0}},
        {"1.2.3-rc.1", {1, 2, 3}},
        {"1.2.3.4", {1, 2, 3}},
        {"V1.2.3", {0, 2, 3}},
        {"1.x.3", {1, 0, 3}},
        {"1.2.3+build", {1, 2, 0}},
        {"", {0, 0, 0}},
        {"vv+4.5.6", {4, 5, 6}},
        {"\xE3\x80\x80"
         "2.0.1\xC2\xA0",
         {2, 0, 1}},  // ideographic and no-break spaces
        {"\xE2\x80\x8B"
         "2.0.1",
         {0, 0, 1}},                              // a zero-width space is no blank
        {"18446744073709551616.1.2", {0, 1, 2}},  // overflow
        {"-1.2.3", {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::parse_ver(c.text), c.want) << c.text;
}

TEST(Fonts, OrderIgnoresCaseAndDropsHiddenNames) {
    auto got = app::sort_font_names({"b sans", "Cantarell", "abc", ".Hidden", "", "Abc", "DejaVu",
                                     "Abc", "\xC3\x89lan", "eagle"});
    // "Abc" comes before "abc" where only case differs, and its second copy is gone. The name
    // starting with bytes C3 89 sorts after "eagle", not among the names in "e".
    std::vector<std::string> want = {"Abc",    "abc",   "b sans",     "Cantarell",
                                     "DejaVu", "eagle", "\xC3\x89lan"};
    EXPECT_EQ(got, want);
    // Whatever fonts the machine has, sorting the list again must change nothing, so the test
    // needs no particular font installed.
    auto installed = app::list_fonts();
    EXPECT_EQ(app::sort_font_names(installed), installed);
}

// Puts a script named xdg-open in a temporary directory at the front of PATH, so a lookup by name
// finds it before a real one.
class OpenExternal : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = dir_ / "calls";
        std::ofstream stub(dir_ / "xdg-open");
        // Writes the argument count and then each argument, all followed by "|". The line break is
        // written last by a separate echo, so its presence means the record is complete. One
        // argument "u" gives "1|u|" and a line break.
        stub << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> \"" << log_.string() << "\"\necho >> \""
             << log_.string() << "\"\n";
        stub.close();
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
        ::setenv("PATH", (dir_.string() + ":" + std::getenv("PATH")).c_str(), 1);
    }
    std::string calls() { return read_file(log_); }

    TempDir tmp_{"vornish-open"};
    SavedEnv path_{"PATH"};
    // Initialised from `tmp_`, which therefore has to be declared first.
    fs::path dir_ = tmp_.path(), log_;
};

TEST_F(OpenExternal, OnlyWebAddressesReachTheTool) {
    auto host = std::make_shared<TestHost>();
    Page page(host);
    for (std::string refused :
         {"/etc/passwd", "file:///etc/passwd", "-x https://example.org", "javascript:alert(1)",
          "ftp://example.org/f", "https://exa mple.org", "https://example.org/\n", "http://",
          "mailto:a@example.org", "example.org"}) {
        auto out = page.run("open_external", {{"url", refused}});
        EXPECT_EQ(out.error, "refusing to open: not an absolute http or https address") << refused;
    }
    // The capital scheme must be accepted, and the "&" and the quotes must arrive unchanged in a
    // single argument, which a shell command line would have split or stripped.
    const std::string url = "HTTPS://example.org/a?b=c&d='e'";
    EXPECT_EQ(page.run("open_external", {{"url", url}}).value, Json(nullptr));
    // The call can return before the stub has written, so this polls for the final line break, up
    // to 1000 times 10 ms, or about 10 seconds.
    for (int i = 0; i < 1000 && calls().find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    // The log is appended to, so an exact match also shows that none of the refused addresses
    // started the tool.
    EXPECT_EQ(calls(), "1|" + url + "|\n");
}

// PATH names a directory that was never created, so the lookup fails and the system's own error
// text is what comes back.
TEST_F(OpenExternal, MissingToolIsTheError) {
    ::setenv("PATH", (dir_ / "empty").c_str(), 1);
    EXPECT_EQ(app::open_external("https://example.org"), "No such file or directory");
}

}  // namespace
}  // namespace vornish::test
