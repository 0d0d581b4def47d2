#include "direct_output.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "vornish/proto/codec.hpp"

namespace vornish::daemon {

namespace {

enum class Wrote { All, NoRoom, Broken };

// Writes one frame without waiting. A frame this small goes into the socket
// whole or not at all; should the kernel ever take only part of it, the rest
// is written within a short bound, or the connection is ended rather than
// left with half a frame.
Wrote write_frame(int fd, const std::string& body) {
    const std::size_t total = proto::FRAME_PREFIX_LEN + body.size();
    ssize_t n = proto::send_frame_now(fd, body);
    if (n == static_cast<ssize_t>(total)) return Wrote::All;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Wrote::NoRoom : Wrote::Broken;

    const auto prefix = proto::frame_prefix(body);
    std::string rest(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    rest += body;
    std::size_t done = static_cast<std::size_t>(n);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (done < total && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 10) < 0 && errno != EINTR) break;
        n = ::send(fd, rest.data() + done, total - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            break;
    }
    if (done < total) ::shutdown(fd, SHUT_RDWR);
    return Wrote::All;
}

proto::Envelope lost_notice(const proto::SurfaceId& surface_id) {
    return proto::Evt{proto::evt::Output{surface_id, {}, true}};
}

// `link.m` held.
void note_lost(ClientLink& link, const proto::SurfaceId& surface_id) {
    if (std::find(link.lost.begin(), link.lost.end(), surface_id) == link.lost.end())
        link.lost.push_back(surface_id);
}

// `link.m` held.
TrySend queue_held(ClientLink& link, Sender<proto::Envelope>& tx, proto::Envelope env) {
    std::size_t told = 0;
    while (told < link.lost.size() && tx.try_send(lost_notice(link.lost[told])) == TrySend::Sent)
        ++told;
    link.lost.erase(link.lost.begin(), link.lost.begin() + static_cast<std::ptrdiff_t>(told));
    const auto* evt = std::get_if<proto::Evt>(&env);
    const auto* out = evt ? std::get_if<proto::evt::Output>(evt) : nullptr;
    const proto::SurfaceId surface_id = out ? out->surface_id : proto::SurfaceId{};
    const TrySend sent = tx.try_send(std::move(env));
    if (sent == TrySend::Sent || told > 0) link.idle = false;
    if (sent == TrySend::Full && out) note_lost(link, surface_id);
    return sent;
}

}  // namespace

TrySend queue_ordered(ClientLink& link, Sender<proto::Envelope>& tx, proto::Envelope env) {
    std::lock_guard lk(link.m);
    return queue_held(link, tx, std::move(env));
}

TrySend queue_attach_answer(ClientLink& link, Sender<proto::Envelope>& tx,
                            const proto::SurfaceId& surface_id, proto::Envelope env) {
    std::lock_guard lk(link.m);
    std::erase(link.lost, surface_id);
    return queue_held(link, tx, std::move(env));
}

std::vector<proto::Envelope> take_lost(ClientLink& link) {
    std::vector<proto::Envelope> notices;
    notices.reserve(link.lost.size());
    for (const auto& surface_id : link.lost) notices.push_back(lost_notice(surface_id));
    link.lost.clear();
    return notices;
}

void routed(DirectOutput& direct) {
    std::lock_guard lk(direct.m);
    if (direct.pending > 0) --direct.pending;
}

bool write_direct(DirectOutput& direct, const proto::SurfaceId& surface_id,
                  std::span<const std::uint8_t> batch) {
    if (batch.empty() || batch.size() > kDirectMax) return false;
    std::lock_guard lk(direct.m);
    if (direct.pending != 0 || direct.clients.empty() || direct.repeated) return false;
    // Every client's lock is held until all are written, so none of their
    // writers starts in between. Other surfaces take them in the same order;
    // the router and the writers hold one at a time.
    std::vector<std::unique_lock<std::mutex>> held;
    held.reserve(direct.clients.size());
    bool any = false;
    for (const auto& link : direct.clients) {
        held.emplace_back(link->m);
        if (link->fd < 0) continue;  // gone: the router drops it too
        if (!link->idle) return false;
        any = true;
    }
    if (!any) return false;
    const proto::Envelope env =
        proto::Evt{proto::evt::Output{surface_id, Bytes(batch.begin(), batch.end())}};
    std::string body;
    if (proto::encode_body(env, body)) return false;
    for (const auto& link : direct.clients) {
        if (link->fd < 0) continue;
        // No room in the socket: its writer sends it, after nothing else
        // (its queue was empty); a full queue drops it, as the router's way does.
        if (write_frame(link->fd, body) == Wrote::NoRoom) (void)queue_held(*link, link->tx, env);
    }
    return true;
}

}  // namespace vornish::daemon
