/*
 * Decides for each output chunk whether it reaches the page's channel. Opening a surface starts it
 * in the waiting state, attach_sent ties a request id to it, and the reply with that id lets
 * output through until the credit runs out. Falling behind lasts until the surface is opened
 * again. One mutex guards both maps, and whichever method replaces or drops an attach id also
 * erases its entry in attaches_.
 */
#include "bridge/outlets.hpp"

namespace vornish::app {

Json output_message(std::span<const std::uint8_t> in) {
    static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.resize((in.size() + 2) / 3 * 4);
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        std::uint32_t v =
            (std::uint32_t(in[i]) << 16) | (std::uint32_t(in[i + 1]) << 8) | in[i + 2];
        *o++ = a[v >> 18];
        *o++ = a[(v >> 12) & 63];
        *o++ = a[(v >> 6) & 63];
        *o++ = a[v & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (rest == 2) v |= std::uint32_t(in[i + 1]) << 8;
        *o++ = a[v >> 18];
        *o++ = a[(v >> 12) & 63];
        *o++ = rest == 2 ? a[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return Json(std::move(out));
}

void Outlets::open(const std::string& surface, std::shared_ptr<Channel> ch) {
    std::lock_guard lk(m_);
    auto& o = outlets_[surface];
    // Forgets an attach still unanswered on the old channel, so its late reply cannot end the wait
    // of the new one.
    if (o.attach_id != 0) attaches_.erase(o.attach_id);
    o = Outlet{};
    o.ch = std::move(ch);
}

void Outlets::close(const std::string& surface) {
    std::lock_guard lk(m_);
    auto it = outlets_.find(surface);
    if (it == outlets_.end()) return;
    if (it->second.attach_id != 0) attaches_.erase(it->second.attach_id);
    outlets_.erase(it);
}

void Outlets::attach_sent(const std::string& surface, std::uint64_t id) {
    std::lock_guard lk(m_);
    auto it = outlets_.find(surface);
    // Ignored when the surface was closed in the meantime or is no longer waiting for a reply.
    if (it == outlets_.end() || !it->second.waiting) return;
    if (it->second.attach_id != 0) attaches_.erase(it->second.attach_id);
    it->second.attach_id = id;
    attaches_[id] = surface;
}

void Outlets::reply_seen(std::uint64_t id) {
    std::lock_guard lk(m_);
    auto a = attaches_.find(id);
    if (a == attaches_.end()) return;
    // The surface name lives in the entry erased next, so it is looked up first.
    auto it = outlets_.find(a->second);
    attaches_.erase(a);
    if (it == outlets_.end() || it->second.attach_id != id) return;
    it->second.waiting = false;
    it->second.attach_id = 0;
}

void Outlets::output(const std::string& surface, std::span<const std::uint8_t> bytes) {
    std::lock_guard lk(m_);
    auto it = outlets_.find(surface);
    if (it == outlets_.end()) return;
    Outlet& o = it->second;
    if (o.waiting || o.behind) return;
    // With a window of 100, 90 handed and 30 processed, a chunk of 40 still passes and one of 41
    // does not. The subtraction cannot wrap, because processed() keeps `processed` at or below
    // `handed`. The refused chunk is not counted.
    if (o.handed - o.processed + bytes.size() > window_) return fall_behind(o);
    o.handed += bytes.size();
    // Sent under the lock, so the channel's order is the order chunks came in.
    (void)o.ch->send(output_message(bytes));  // a page that is gone is ignored
}

void Outlets::lost(const std::string& surface) {
    std::lock_guard lk(m_);
    auto it = outlets_.find(surface);
    if (it == outlets_.end()) return;
    Outlet& o = it->second;
    if (o.waiting || o.behind) return;
    fall_behind(o);
}

void Outlets::fall_behind(Outlet& o) {
    o.behind = true;
    (void)o.ch->send(Json::object({{"behind", true}}));
}

void Outlets::processed(const std::string& surface, std::uint64_t bytes) {
    std::lock_guard lk(m_);
    auto it = outlets_.find(surface);
    if (it == outlets_.end()) return;
    Outlet& o = it->second;
    // A report can never free more than was handed on.
    o.processed = std::min(o.handed, o.processed + bytes);
}

Outlets::Counts Outlets::counts(const std::string& surface) const {
    std::lock_guard lk(m_);
    auto it = outlets_.find(surface);
    // An unknown surface reports `waiting` as false, unlike one just opened.
    if (it == outlets_.end()) return {};
    const Outlet& o = it->second;
    return {o.handed, o.processed, o.behind, o.waiting};
}

}  // namespace vornish::app
