#include "shell/page_value.hpp"

#include <chrono>
#include <mutex>
#include <vector>

namespace vornish::app {

namespace {

using proto::json::DocView;
using proto::json::Kind;

// Parsers are kept for reuse: a new one costs more than most page messages.
// One that grew for a large message (a paste) is kept grown for the next one,
// since growing again means a page fault for every page of its working
// memory, which costs far more than the parse; it is given back once no large
// message has come for a while. Any other is shrunk first.
class ParserPool {
public:
    std::shared_ptr<proto::json::Parser> take(std::size_t text_size) {
        std::unique_ptr<proto::json::Parser> p;
        {
            std::lock_guard lk(mu_);
            const auto now = Clock::now();
            if (large_ && now - large_used_ > kLargeKept) large_.reset();
            if (text_size > kSmall && large_) {
                p = std::move(large_);
            } else if (!free_.empty()) {
                p = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!p) p = std::make_unique<proto::json::Parser>();
        const bool large = text_size > kSmall;
        return {p.release(), [this, large](proto::json::Parser* done) { give_back(done, large); }};
    }

private:
    using Clock = std::chrono::steady_clock;

    void give_back(proto::json::Parser* p, bool large) {
        std::unique_ptr<proto::json::Parser> owned(p);
        std::lock_guard lk(mu_);
        if (large && !large_) {
            large_ = std::move(owned);
            large_used_ = Clock::now();
            return;
        }
        owned->shrink();
        if (free_.size() < kKept) free_.push_back(std::move(owned));
    }
    static constexpr std::size_t kKept = 8;
    static constexpr std::size_t kSmall = 1024 * 1024;  // texts above it go to the large parser
    static constexpr auto kLargeKept = std::chrono::seconds(30);
    std::mutex mu_;
    std::vector<std::unique_ptr<proto::json::Parser>> free_;
    std::unique_ptr<proto::json::Parser> large_;
    Clock::time_point large_used_{};
};

ParserPool& parsers() {
    static auto* pool = new ParserPool;  // never destroyed: values may outlive statics
    return *pool;
}

}  // namespace

std::optional<PageValue> PageValue::parse(std::string_view text, std::string& error) {
    auto doc = parsers().take(text.size());
    DocView root;
    if (!doc->parse(text, root, error)) return std::nullopt;
    return PageValue(std::move(doc), root);
}

PageValue::PageValue() : PageValue(Json::object()) {}

PageValue::PageValue(const Json& value) {
    std::string error;
    auto parsed = parse(value.dump(-1, ' ', false, Json::error_handler_t::replace), error);
    if (!parsed) parsed = parse("null", error);
    *this = std::move(*parsed);
}

std::optional<PageValue> PageValue::member(std::string_view key) const {
    if (!is_object()) return std::nullopt;
    std::optional<PageValue> found;
    view_.each_member([&](std::string_view k, DocView v) {
        if (k == key) found = PageValue(doc_, v);
        return true;
    });
    return found;
}

std::optional<std::string> PageValue::text_member(std::string_view key) const {
    auto m = member(key);
    if (!m || m->kind() != Kind::String) return std::nullopt;
    return std::string(m->view().as_string());
}

Json PageValue::to_json() const { return proto::json::to_json_value(view_); }

}  // namespace vornish::app
