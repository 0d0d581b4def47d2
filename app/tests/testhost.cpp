// vornish-app-testhost: the app's back end and embedded files behind HTTP
// and a WebSocket on 127.0.0.1, for browser tests (never installed). The
// page gets a WebSocket variant of __VORNISH_BRIDGE__ injected by the test.
//
//   GET  /<path>                               the embedded files, served as the window serves them
//   GET  /__ipc?token=T (WebSocket)            page posts {"n","text"}, answers {"n","answer"},
//                                              deliveries {"deliver":[...]}, and the page's
//                                              {"delivered":K} once it has run K more of them
//   POST /__control/focus?token=T&value=B      what window.is_focused answers
//   GET  /__control/notifications?token=T      the notifications shown so far
//
// Prints one JSON line on standard output once it listens:
//   {"url":"http://127.0.0.1:P/","ws":"ws://127.0.0.1:P/__ipc?token=T","token":"T"}
#include "bridge/backend.hpp"
#include "lib/app_context.hpp"
#include "lib/embedded_files.hpp"
#include "lib/file_table.hpp"
#include "shell/page_core.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <random>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using namespace vornish::app;
using namespace vornish::app::shell;

namespace {

struct Host;

// Nothing owns a session but its own pending operations: each handler captures a shared pointer,
// and Host keeps a weak one. When no read or write is outstanding it is destroyed. Its state needs
// no lock because it is touched only by handlers on the one thread that runs `io`.
class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(Host& host, tcp::socket socket) : host_(host), ws_(std::move(socket)) {}
    void start(http::request<http::string_body> req);
    void send(std::string text);
    // A delivery: false when the page is gone.
    bool deliver(const DeliverBatch& batch);

private:
    void read();
    void write_next();
    // The page is gone: what it had not run is not waited for.
    void closed();
    Host& host_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    // The front is the frame being written. It stays in place until the write completes, since the
    // write refers to its memory; push_back on a deque does not move existing elements.
    std::deque<std::string> out_;
    std::deque<std::uint64_t> unrun_;  // the pages of deliveries sent and not yet run
    // True while a write is outstanding. The WebSocket stream allows one at a time.
    bool writing_ = false;
    // False until the handshake is done and again after an error; send() and deliver() do nothing
    // while it is false.
    bool open_ = false;
};

struct Host {
    asio::io_context io;
    FileTable files{embedded_files()};
    AppContext ctx = build_context(FileTable(embedded_files()), default_icon_rgba());
    std::string token;
    std::string origin;
    std::shared_ptr<HostCore> core;
    std::weak_ptr<WsSession> page;  // the newest page gets the deliveries
    std::atomic<bool> focused{true};
    std::mutex notes_mu;
    Json notes = Json::array();
    std::atomic<bool> drain_posted{false};

    // Brings work from any thread over to the `io` thread. exchange() returns the old value, so
    // only the first of several wakes posts a drain and the others rely on it.
    void wake() {
        if (!drain_posted.exchange(true)) asio::post(io, [this] { drain(); });
    }
    void drain() {
        // Cleared before the steps are taken. A wake that arrives during the drain then posts
        // another one; clearing it afterwards could swallow that wake and leave a step waiting.
        drain_posted = false;
        auto session = page.lock();
        for (auto& step : core->drain()) {
            if (auto* b = std::get_if<DeliverBatch>(&step)) {
                // A batch nobody gets is not waited for.
                if (!session || !session->deliver(*b)) core->delivered(b->epoch);
            } else {
                // Goes through the callback given to handle_post, so an answer returns to the
                // session that asked, even if a newer page now gets the deliveries.
                auto& a = std::get<AnswerStep>(step);
                a.reply(a.text);
            }
        }
    }
};

// Constant-time comparison of the token.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char d = 0;
    // Collects the differing bits of all positions and does not stop at the first mismatch. Only a
    // difference in length ends early.
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// Splits first and decodes afterwards, so an encoded "&" stays inside its value:
// "/__ipc?token=a%26b&x" gives the path "/__ipc", token = "a&b" and x = "". A repeated key keeps
// its last value. The path is returned undecoded.
std::pair<std::string, std::map<std::string, std::string>> split_target(std::string_view target) {
    std::map<std::string, std::string> q;
    auto qpos = target.find('?');
    std::string path(target.substr(0, qpos));
    if (qpos != std::string_view::npos) {
        std::string_view rest = target.substr(qpos + 1);
        auto hash = rest.find('#');
        if (hash != std::string_view::npos) rest = rest.substr(0, hash);
        while (!rest.empty()) {
            auto amp = rest.find('&');
            std::string_view kv = rest.substr(0, amp);
            auto eq = kv.find('=');
            q[percent_decode(kv.substr(0, eq))] =
                eq == std::string_view::npos ? "" : percent_decode(kv.substr(eq + 1));
            // Needed to end the loop: with no "&" left, amp + 1 wraps to 0, nothing would be
            // removed and the same pair would be read for ever.
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    return {path, q};
}

void WsSession::start(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // 64 MiB, or 67108864 bytes. A larger message makes the read fail, which closes the session.
    ws_.read_message_max(64u << 20);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return;
        self->open_ = true;
        // A new page: the old one's listeners and channels are gone.
        self->host_.core->new_page();
        // Replaces any earlier session as the target of deliveries. The earlier one can still post
        // and get its answers until its socket closes.
        self->host_.page = self;
        self->read();
    });
}

// Keeps one read outstanding by calling itself at the end of the handler. After an error it is not
// called again, which lets go of the session.
void WsSession::read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) {
            self->closed();
            return;
        }
        std::string frame = beast::buffers_to_string(self->buffer_.data());
        // The buffer is emptied before the next read, which would otherwise append its message to
        // this one.
        self->buffer_.consume(self->buffer_.size());
        // Parses without exceptions: bad text gives a discarded value that is no object, so the
        // frame is ignored and reading goes on.
        Json msg = Json::parse(frame, nullptr, false);
        if (msg.is_object() && msg.contains("delivered") && msg["delivered"].is_number_unsigned()) {
            // Settles the oldest K deliveries in the order they were sent. With epochs 4, 4, 5
            // waiting, {"delivered":2} reports 4 twice and leaves 5. A K larger than the queue
            // stops when it is empty.
            for (auto k = msg["delivered"].get<std::uint64_t>(); k > 0 && !self->unrun_.empty();
                 --k) {
                self->host_.core->delivered(self->unrun_.front());
                self->unrun_.pop_front();
            }
        } else if (msg.is_object() && msg.contains("n") && msg["n"].is_number_integer() &&
                   msg.contains("text") && msg["text"].is_string()) {
            Json n = msg["n"];
            // An answer may come long after the page has gone. The weak pointer lets the session
            // end meanwhile, and the answer is then dropped.
            std::weak_ptr<WsSession> weak = self;
            // The page is the one this host serves, checked by token and Origin.
            Caller caller{true, "main", "main"};
            self->host_.core->handle_post(
                msg["text"].get<std::string>(), caller, [weak, n](const std::string& answer) {
                    // The answer is itself JSON text and is sent as a string, so the page parses
                    // twice: once for the frame and once for "answer". `n` is echoed as it came,
                    // which is how the page matches answers to posts.
                    if (auto s = weak.lock())
                        s->send("{\"n\":" + n.dump() + ",\"answer\":" + dump_safe(Json(answer)) +
                                "}");
                });
        }
        self->read();
    });
}

// Starts a write only when none is running; otherwise the frame waits and write_next() gets to it
// in order.
void WsSession::send(std::string text) {
    if (!open_) return;
    out_.push_back(std::move(text));
    if (!writing_) write_next();
}

// Both the read and the write handler may call this for one broken connection. The second call
// finds the list empty, so no epoch is reported twice.
void WsSession::closed() {
    open_ = false;
    for (auto epoch : unrun_) host_.core->delivered(epoch);
    unrun_.clear();
}

// Every batch is settled once: true means its epoch waits in `unrun_` for the page or for
// closed(), false means Host::drain reports it at once. `json_array` is already JSON text and goes
// into the frame as it is.
bool WsSession::deliver(const DeliverBatch& batch) {
    if (!open_) return false;
    unrun_.push_back(batch.epoch);
    send("{\"deliver\":" + batch.json_array + "}");
    return true;
}

void WsSession::write_next() {
    if (out_.empty()) {
        writing_ = false;
        return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        self->out_.pop_front();
                        if (ec) {
                            // Marks the session closed before the queue is cleared, so nothing
                            // more is queued behind a failed write.
                            self->closed();
                            self->out_.clear();
                            self->writing_ = false;
                            return;
                        }
                        self->write_next();
                    });
}

// Serves requests one after another on a connection and, like WsSession, lives only through its
// pending handlers. A request for "/__ipc" that passes the checks gives the socket away and ends
// this object.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(Host& host, tcp::socket socket) : host_(host), stream_(std::move(socket)) {}
    void read() {
        // A fresh request, so that no field or body of the previous one remains. `buffer_` is
        // kept, since it may already hold the start of the next request.
        req_ = {};
        // This one deadline covers waiting for the request, reading it and writing the reply. The
        // next read() sets it anew.
        stream_.expires_after(std::chrono::seconds(60));
        http::async_read(stream_, buffer_, req_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return;
                             self->handle();
                         });
    }

private:
    void reply(http::status status, std::string body, std::string type) {
        // Shared with the completion handler, because the write only refers to the message and it
        // must live until that is done.
        auto res = std::make_shared<http::response<http::string_body>>(status, req_.version());
        res->set(http::field::content_type, type);
        res->keep_alive(req_.keep_alive());
        if (req_.method() != http::verb::head) res->body() = std::move(body);
        res->prepare_payload();
        http::async_write(
            stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                if (ec || !res->keep_alive()) {
                    beast::error_code ignored;
                    // Tells the client that no more data follows. With no new read started, the
                    // session is then released.
                    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                    return;
                }
                self->read();
            });
    }

    void handle() {
        auto [path, query] =
            split_target(std::string_view(req_.target().data(), req_.target().size()));
        // A missing token becomes an empty string, which never equals the 32-character one. Plain
        // files are served without looking at this result.
        bool authorised = same_secret(query["token"], host_.token);
        if (path == "/__ipc") {
            std::string origin(req_[http::field::origin]);
            // All three must hold: a real upgrade request, the token, and the Origin of the page
            // this host serves, which a browser sets itself.
            if (!websocket::is_upgrade(req_) || !authorised || origin != host_.origin)
                return reply(http::status::forbidden, "forbidden\n", "text/plain");
            // The WebSocket stream brings its own timeouts, and the TCP stream's 60-second
            // deadline must not run alongside them.
            stream_.expires_never();
            std::make_shared<WsSession>(host_, stream_.release_socket())->start(std::move(req_));
            return;
        }
        // Unknown control paths end here with a 404 and never reach the file lookup, where they
        // could be answered with a page.
        if (path.rfind("/__control/", 0) == 0) {
            if (!authorised) return reply(http::status::forbidden, "forbidden\n", "text/plain");
            if (path == "/__control/focus" && req_.method() == http::verb::post) {
                // Only the exact text "true" sets it; anything else, or no value, means not
                // focused.
                host_.focused = query["value"] == "true";
                return reply(http::status::ok, "{}", "application/json");
            }
            if (path == "/__control/notifications" && req_.method() == http::verb::get) {
                // Held while the list is turned into text, since o.notify appends to it under the
                // same mutex.
                std::lock_guard lk(host_.notes_mu);
                return reply(http::status::ok, dump_safe(host_.notes), "application/json");
            }
            return reply(http::status::not_found, "not found\n", "text/plain");
        }
        if (req_.method() != http::verb::get && req_.method() != http::verb::head)
            return reply(http::status::method_not_allowed, "", "text/plain");
        auto file = serve_path(host_.files, path);
        if (!file) return reply(http::status::not_found, "not found\n", "text/plain");
        // As in the window: no content-security policy header.
        reply(http::status::ok, std::move(file->body), file->content_type);
    }

    Host& host_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
};

// Starts one accept, and its handler starts the next, so one is always outstanding and io.run()
// does not run out of work. `host` and `acceptor` are captured by reference and have to outlive
// that run.
void accept(Host& host, tcp::acceptor& acceptor) {
    acceptor.async_accept(asio::make_strand(host.io),
                          [&host, &acceptor](beast::error_code ec, tcp::socket s) {
                              if (ec) return accept(host, acceptor);
                              // A delivery is often one small frame after another: held
                              // back for the page's acknowledgement of the previous one
                              // (Nagle), it would wait for the page's delayed one.
                              beast::error_code ignored;
                              s.set_option(tcp::no_delay(true), ignored);
                              std::make_shared<HttpSession>(host, std::move(s))->read();
                              accept(host, acceptor);
                          });
}

// 32 hex digits of 4 bits each, 128 bits in all. The digits need no escaping in a URL.
std::string random_token() {
    std::random_device rd;
    std::string t;
    const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) t += hex[rd() % 16];
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the browser has closed must come back as an error to the handler and
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    unsigned short port = 0;
    // The bound i + 1 < argc makes sure a value follows "--port". Without the option the port
    // stays 0 and the system picks a free one.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--port")
            port = static_cast<unsigned short>(std::stoi(argv[i + 1]));

    Host host;
    host.token = random_token();
    HostCore::Options o;
    o.info = AppInfo{host.ctx.product_name, host.ctx.version};
    // Points into `host.ctx`, which is declared before `core` in Host and so is destroyed after
    // it.
    o.access = &host.ctx.access;
    o.config.setup = [](AppRef app) { backend_setup(std::move(app)); };
    o.config.dispatch = [](AppRef app, Call&& call) {
        return backend_dispatch(std::move(app), std::move(call));
    };
    o.wake = [&host] { host.wake(); };
    o.unrun_limit = kPageUnrunLimit;
    o.notify = [&host](std::string title, std::string body) {
        std::lock_guard lk(host.notes_mu);
        host.notes.push_back(Json{{"title", title}, {"body", body}});
    };
    // Returning true means the operation was taken and answered through `r`. False leaves `r`
    // untouched and tells the core that this host does not know the operation.
    o.ops = [&host](const std::string& op, const Json&, const std::shared_ptr<Responder>& r) {
        if (op == "window.is_focused") {
            r->resolve(host.focused.load());
        } else if (op == "window.inner_size") {
            r->resolve(Json{{"width", host.ctx.window.width}, {"height", host.ctx.window.height}});
        } else if (op == "window.title") {
            r->resolve(host.ctx.window.title);
        } else if (op.rfind("window_state.", 0) == 0) {
            r->resolve(nullptr);  // no window to save
        } else {
            return false;
        }
        return true;
    };
    host.core = HostCore::create(std::move(o));

    // As in the window: the set-up step has finished before any page call.
    host.core->run_setup();

    // The socket listens from here on. The real port is read back before `origin` is built from
    // it, because the WebSocket check compares against that text.
    tcp::acceptor acceptor(host.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    port = acceptor.local_endpoint().port();
    host.origin = "http://127.0.0.1:" + std::to_string(port);
    accept(host, acceptor);
    Json hello = {{"url", host.origin + "/"},
                  {"ws", "ws://127.0.0.1:" + std::to_string(port) + "/__ipc?token=" + host.token},
                  {"token", host.token}};
    // The flush matters: a test reads this line through a pipe and waits for it. Connecting right
    // after reading it works even if run() has not started, as the socket already listens.
    std::cout << hello.dump() << std::endl;
    host.io.run();
    return 0;
}
