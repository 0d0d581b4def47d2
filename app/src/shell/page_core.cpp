/*
 * Carries traffic between the back end and the page: outgoing events, answers and channel messages
 * are queued, and posts from the page become dispatched calls or built-in operations. Events and
 * answers share one ordered queue, while channel messages wait in a lane per channel, and lanes
 * with room take turns through a ring. Pushes from any thread meet under one mutex and wake the
 * host, which calls drain for the steps to run and delivered to report a batch as run, giving
 * channels their room back. An epoch raised by new_page keeps events and channel messages of an
 * earlier page from the current one.
 */
#include "shell/page_core.hpp"

namespace vornish::app::shell {

// Output is one line of pure ASCII, with other characters escaped. Without the replace handler, a
// string holding invalid UTF-8, such as raw terminal output, would make dump throw.
std::string dump_safe(const Json& v) {
    return v.dump(-1, ' ', true, Json::error_handler_t::replace);
}

std::string answer_ok(const Json& value) {
    Json a = Json::object();
    a["ok"] = true;
    a["value"] = value;
    return dump_safe(a);
}

std::string answer_error(std::string_view message) {
    Json a = Json::object();
    a["ok"] = false;
    a["error"] = std::string(message);
    return dump_safe(a);
}

namespace {

// The reader's text for nesting beyond the limit.
constexpr std::string_view kTooDeep = "recursion limit exceeded";

class OnceState final : public SharedState {
public:
    // A null is refused without using up the slot, so a real object can still be put later.
    bool put(std::shared_ptr<void> value) override {
        std::lock_guard lk(mu_);
        if (value_ || !value) return false;
        value_ = std::move(value);
        return true;
    }
    std::shared_ptr<void> get() const override {
        std::lock_guard lk(mu_);
        return value_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<void> value_;
};

// First answer wins; one dropped unanswered rejects, so every post is
// answered exactly once.
class PageResponder final : public Responder {
public:
    PageResponder(std::weak_ptr<HostCore> core, ReplyFn reply)
        : core_(std::move(core)), reply_(std::move(reply)) {}
    ~PageResponder() override { finish(answer_error("call ended without an answer")); }
    void resolve(Json value) override {
        if (!done_.exchange(true)) send(answer_ok(value));
    }
    void reject(std::string message) override {
        if (!done_.exchange(true)) send(answer_error(message));
    }

private:
    void finish(std::string text) {
        if (!done_.exchange(true)) send(std::move(text));
    }
    // Runs at most once, because each caller has first won the exchange on done_; that is what
    // makes moving reply_ out valid. Once the core is gone the answer is dropped.
    void send(std::string text) {
        if (auto c = core_.lock()) c->push_answer(std::move(reply_), std::move(text));
    }
    std::weak_ptr<HostCore> core_;
    ReplyFn reply_;
    std::atomic<bool> done_{false};
};

class PageChannel final : public Channel {
public:
    PageChannel(std::weak_ptr<HostCore> core, std::uint64_t id, std::uint64_t epoch)
        : core_(std::move(core)), id_(id), epoch_(epoch) {}
    bool send(Json message) override {
        auto c = core_.lock();
        return c && c->push_channel(id_, epoch_, seq_, message);
    }

private:
    std::weak_ptr<HostCore> core_;
    std::uint64_t id_;
    std::uint64_t epoch_;
    // Advanced by push_channel only for accepted messages, so a refused send leaves no gap in the
    // numbering.
    std::atomic<std::uint64_t> seq_{0};
};

}  // namespace

// The core must be owned by a shared_ptr: run_setup and handle_post call shared_from_this, which
// throws otherwise.
std::shared_ptr<HostCore> HostCore::create(Options opts) {
    return std::shared_ptr<HostCore>(new HostCore(std::move(opts)));
}

HostCore::HostCore(Options opts)
    : opts_(std::move(opts)),
      work_(io_.get_executor()),
      pool_(static_cast<std::size_t>(opts_.blocking_threads)),
      state_(std::make_unique<OnceState>()) {
    for (int i = 0; i < opts_.runtime_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

HostCore::~HostCore() {
    shutdown();
}

// Closing comes first, so that handlers still running can no longer queue anything. stop() leaves
// waiting handlers unrun, and the joins wait only for those in progress. The destructor may repeat
// the call, as threads_ is empty by then.
void HostCore::shutdown() {
    {
        std::lock_guard lk(mu_);
        closed_ = true;
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (!t.joinable()) continue;
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();  // the last handle went away on a runtime thread
        } else {
            t.join();
        }
    }
    threads_.clear();
    pool_.stop();
    pool_.join();
}

void HostCore::run_setup() {
    if (opts_.config.setup) opts_.config.setup(shared_from_this());
}

std::uint64_t HostCore::epoch() const {
    std::lock_guard lk(mu_);
    return epoch_;
}

// Returns with the lock released, so callers must not touch guarded state afterwards.
void HostCore::push_locked(Item item, std::unique_lock<std::mutex>& lock) {
    bool was_empty = !drainable_locked();
    queue_.push_back(std::move(item));
    wake_locked(was_empty, lock);
}

void HostCore::wake_locked(bool was_empty, std::unique_lock<std::mutex>& lock) {
    // Unlocked before the hook runs, since a hook that calls back into the core would deadlock on
    // mu_. Only the first push into an idle core wakes the host: three quick emits give one wake.
    lock.unlock();
    if (was_empty && opts_.wake) opts_.wake();
}

void HostCore::emit(std::string_view event, Json payload) {
    Json item = Json::object();
    item["t"] = "evt";
    item["event"] = std::string(event);
    item["payload"] = std::move(payload);
    std::string text = dump_safe(item);
    std::unique_lock lk(mu_);
    if (closed_) return;
    auto it = listeners_.find(event);
    // An event nobody listens to is dropped, not kept for a later listener. Unlisten leaves a zero
    // count behind, hence both tests.
    if (it == listeners_.end() || it->second <= 0) return;
    push_locked(Deliver{std::move(text), epoch_}, lk);
}

bool HostCore::push_channel(std::uint64_t id, std::uint64_t epoch, std::atomic<std::uint64_t>& seq,
                            const Json& msg) {
    std::string body = dump_safe(msg);
    std::unique_lock lk(mu_);
    if (closed_ || epoch != epoch_) return false;
    // The sequence number is taken under the queue lock so that it follows
    // queue order even when two threads send on one channel.
    std::uint64_t n = seq.fetch_add(1);
    // body is already JSON and goes in as it stands. For id 7, a first message "hi" gives
    // {"t":"ch","id":7,"seq":0,"msg":"hi"}.
    std::string text = "{\"t\":\"ch\",\"id\":" + std::to_string(id) +
                       ",\"seq\":" + std::to_string(n) + ",\"msg\":" + body + "}";
    bool was_empty = !drainable_locked();
    auto it = lanes_.try_emplace(id).first;
    it->second.messages.push_back(std::move(text));
    settle_lane_locked(it);
    wake_locked(was_empty, lk);
    return true;
}

// Answers carry no epoch: each has its own reply, so a page change does not discard them.
void HostCore::push_answer(ReplyFn reply, std::string text) {
    std::unique_lock lk(mu_);
    if (closed_) return;
    push_locked(AnswerStep{std::move(reply), std::move(text)}, lk);
}

// queue_ is left alone because it may hold answers; drain skips the old page's events by their
// epoch.
void HostCore::new_page() {
    std::lock_guard lk(mu_);
    ++epoch_;
    unrun_.clear();
    listeners_.clear();
    lanes_.clear();
    ring_.clear();
}

// The budget is tested before each item, so one oversized text still gets through. With a limit of
// 100 and texts of 60, 60 and 10 bytes, the first two go out and the third waits. Answers do not
// count.
std::vector<DrainStep> HostCore::drain(std::size_t max_batch_bytes) {
    std::vector<DrainStep> steps;
    std::unique_lock lk(mu_);
    std::string batch;
    std::vector<std::pair<std::uint64_t, std::size_t>> charged;  // the batch's channel text
    std::size_t total = 0;
    auto flush = [&] {
        if (batch.empty()) return;
        batch += ']';
        // Pushed even for a batch of events alone: delivered pops one entry per batch, and a
        // missing one would credit the wrong channels.
        if (opts_.unrun_limit) unrun_.push_back(std::move(charged));
        charged.clear();
        steps.push_back(DeliverBatch{std::move(batch), epoch_});
        batch.clear();
    };
    auto add = [&](const std::string& text) {
        total += text.size();
        batch += batch.empty() ? '[' : ',';
        batch += text;
    };
    while (!queue_.empty() && total < max_batch_bytes) {
        Item item = std::move(queue_.front());
        queue_.pop_front();
        if (auto* d = std::get_if<Deliver>(&item)) {
            if (d->epoch == epoch_) add(d->text);
        } else {
            // Closes the batch so that order holds: event A, an answer, event B become batch [A],
            // the answer, batch [B].
            flush();
            steps.push_back(std::move(std::get<AnswerStep>(item)));
        }
    }
    // One message per channel in turn; lanes only ever hold this page's.
    while (!ring_.empty() && total < max_batch_bytes) {
        std::uint64_t id = ring_.front();
        ring_.pop_front();
        auto it = lanes_.find(id);
        if (it == lanes_.end()) continue;
        Lane& lane = it->second;
        // Cleared first, as settling re-queues a lane only when it is out of the ring. Lanes
        // holding a, b and c thus go out as a, c, b.
        lane.in_ring = false;
        if (lane.messages.empty() || !room(lane)) {
            settle_lane_locked(it);
            continue;
        }
        const std::string& text = lane.messages.front();
        add(text);
        if (opts_.unrun_limit) {
            lane.unrun += text.size();
            // Neighbouring messages of one channel share an entry: 10 and 20 bytes for channel 1,
            // then 5 for channel 2, give (1,30), (2,5).
            if (charged.empty() || charged.back().first != id) charged.emplace_back(id, 0);
            charged.back().second += text.size();
        }
        // text refers to this front message, so it must be charged before the pop.
        lane.messages.pop_front();
        settle_lane_locked(it);
    }
    flush();
    bool more = drainable_locked();
    lk.unlock();
    // Later pushes find the core non-empty and stay silent, so leftovers need their own wake.
    if (more && opts_.wake) opts_.wake();
    return steps;
}

// Keeps a lane in the ring at most once, and only queues it with messages and room. An empty lane
// stays while it has unrun bytes, since it holds that count. The erase invalidates the caller's
// iterator.
void HostCore::settle_lane_locked(std::map<std::uint64_t, Lane>::iterator it) {
    Lane& lane = it->second;
    if (lane.messages.empty()) {
        if (lane.unrun == 0 && !lane.in_ring) lanes_.erase(it);
        return;
    }
    if (!lane.in_ring && room(lane)) {
        lane.in_ring = true;
        ring_.push_back(it->first);
    }
}

// Credits the oldest outstanding batch, so reports must come in batch order with the batch's
// epoch. It wakes the host only if the returned room made something drainable.
void HostCore::delivered(std::uint64_t epoch) {
    std::unique_lock lk(mu_);
    if (epoch != epoch_ || unrun_.empty()) return;
    const bool was_empty = !drainable_locked();
    for (auto [id, bytes] : unrun_.front()) {
        auto it = lanes_.find(id);
        if (it == lanes_.end()) continue;
        it->second.unrun -= std::min(it->second.unrun, bytes);
        settle_lane_locked(it);
    }
    unrun_.pop_front();
    wake_locked(was_empty && drainable_locked(), lk);
}

void HostCore::handle_post(std::string_view text, const Caller& caller, ReplyFn reply) {
    auto responder = std::make_shared<PageResponder>(weak_from_this(), std::move(reply));
    std::string error;
    auto msg = PageValue::parse(text, error);
    if (!msg) {
        // Nesting beyond the limit gets its own text; any other refused text
        // is just not a message.
        responder->reject(error == kTooDeep ? "invalid message: nested deeper than " +
                                                  std::to_string(proto::kMaxDepth) + " levels"
                                            : "invalid message");
        return;
    }
    auto kind = msg->text_member("k");
    if (!msg->is_object() || !kind) {
        responder->reject("invalid message");
        return;
    }
    PageValue args;
    // Missing and null args are treated alike: args keeps its default value.
    if (auto a = msg->member("args"); a && a->kind() != proto::json::Kind::Null) args = *a;
    if (*kind == "op") {
        if (auto name = msg->text_member("op")) {
            handle_op(*name, args.to_json(), caller, std::move(responder));
            return;
        }
    }
    // An "op" post without an operation name also falls through to here and is refused by the kind
    // test.
    auto cmd = msg->text_member("cmd");
    if (*kind != "call" || !cmd) {
        responder->reject("invalid message");
        return;
    }
    if (!opts_.access || !opts_.access->allows_command(*cmd, caller)) {
        responder->reject(command_refused(*cmd));
        return;
    }
    std::weak_ptr<HostCore> weak = weak_from_this();
    // Taken now, not when a channel is made, so a command that outlives its page gets channels
    // whose sends return false.
    std::uint64_t page_epoch = epoch();
    Call call{*cmd, std::move(args), responder,
              [weak, page_epoch](const Json& v) -> std::shared_ptr<Channel> {
                  if (!v.is_object() || !v.contains("__vornishChannel")) return nullptr;
                  const Json& id = v["__vornishChannel"];
                  // Accepts 7 in signed or unsigned form; refuses -1, 1.5 and "7".
                  if (!id.is_number_unsigned() &&
                      !(id.is_number_integer() && id.get<std::int64_t>() >= 0))
                      return nullptr;
                  return std::make_shared<PageChannel>(weak, id.get<std::uint64_t>(), page_epoch);
              }};
    bool taken =
        opts_.config.dispatch && opts_.config.dispatch(shared_from_this(), std::move(call));
    // Has no effect if the dispatcher already answered. A call it took but dropped is rejected by
    // the responder's destructor.
    if (!taken) responder->reject("Command " + *cmd + " not found");
}

void HostCore::handle_op(const std::string& op, const Json& args, const Caller& caller,
                         std::shared_ptr<Responder> r) {
    if (!opts_.access || !opts_.access->allows_operation(op, caller)) {
        r->reject(operation_refused(op));
        return;
    }
    if (op == "event.listen" || op == "event.unlisten") {
        if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
            r->reject("invalid args for " + op);
            return;
        }
        std::string event = args["event"].get<std::string>();
        {
            std::lock_guard lk(mu_);
            // Listeners are counted, so two listens need two unlistens; a surplus unlisten stays
            // at zero.
            int& n = listeners_[event];
            if (op == "event.listen") {
                ++n;
            } else if (n > 0) {
                --n;
            }
        }
        // Must follow the end of the locked scope, because resolving takes mu_ again in
        // push_answer.
        r->resolve(nullptr);
        return;
    }
    // No permission model for desktop notifications here: always granted.
    if (op == "notification.is_permission_granted") {
        r->resolve(true);
        return;
    }
    if (op == "notification.request_permission") {
        r->resolve("granted");
        return;
    }
    if (op == "notification.notify") {
        auto field = [&](const char* k) {
            return args.is_object() && args.contains(k) && args[k].is_string()
                       ? args[k].get<std::string>()
                       : std::string();
        };
        // A missing or non-string field is passed as empty text, and the call resolves even
        // without a notify hook.
        if (opts_.notify) opts_.notify(field("title"), field("body"));
        r->resolve(nullptr);
        return;
    }
    // r is passed without a move because it is still needed when ops declines the name.
    if (!opts_.ops || !opts_.ops(op, args, r)) r->reject(op + " not available");
}

}  // namespace vornish::app::shell
