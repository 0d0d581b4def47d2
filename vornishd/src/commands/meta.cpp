// Commands for workspace metadata, groups, the event log, the configuration
// and the daemon itself.
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>

#include "commands/commands.hpp"
#include "model/config.hpp"
#include "model/state_limits.hpp"
#include "serving/connection.hpp"

#ifndef VORNISH_BUILD_ID
// Used when the build defines no id, so that the health reply below compiles either way.
#define VORNISH_BUILD_ID ""
#endif

namespace vornish::daemon::commands {

namespace {

void broadcast_groups(RouterState& st) {
    broadcast_evt(st.clients, proto::Evt{proto::evt::GroupsChanged{st.registry.groups()}});
}

// A plain function, so that the shutdown coroutine does not create the reply's temporaries in its
// own body.
proto::Envelope success_envelope(const Request& r) {
    return proto::Envelope{ok(r)};
}

// The pointer must not be null, as rethrowing a null one is undefined; set_config tests it first.
// Throwing again is the way to reach the text, and anything not derived from std::exception gets
// the fixed text.
std::string exception_text(std::exception_ptr ex) {
    try {
        std::rethrow_exception(ex);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "save failed";
}

// What set_config does once the file is written.
proto::Res apply_config(RouterState& st, Request& r, Config changed) {
    // The new configuration is in place before the view is made, so the event carries the new
    // values.
    st.config = std::move(changed);
    broadcast_evt(st.clients, proto::Evt{proto::evt::ConfigChanged{st.config.to_view()}});
    return ok(r);
}

// Runs on the blocking pool: the save error's text, or none.
asio::awaitable<std::optional<std::string>> save_config(Config copy) {
    // Works on the copy in this coroutine's own frame, so the pool thread does not touch the
    // configuration the router uses.
    Result<void> saved = copy.save();
    if (!saved) co_return saved.error().message;
    co_return std::nullopt;
}

}  // namespace

// A save that hangs (a stuck disk) does not keep the daemon from ending.
asio::awaitable<void> save_pending(RouterState& st) {
    // One deadline serves both waits: if the first takes 2 s, the second has 1 s left, not another
    // 3.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    // Both writers are closed before either is waited for, so a slow state save does not delay the
    // start of the last event save.
    std::shared_ptr<Signal> state_saved = st.persister.close();
    std::shared_ptr<Signal> events_saved = st.event_persister.close();
    // A null signal means there is nothing to wait for. When there is one, running out of time is
    // accepted and the result is ignored.
    if (state_saved) {
        bool ended = co_await state_saved->wait(deadline);
        (void)ended;
    }
    if (events_saved) {
        bool ended = co_await events_saved->wait(deadline);
        (void)ended;
    }
}

proto::Res run(RouterState& st, Request& r, proto::cmd::SetWorkspaceMeta& c) {
    proto::Workspace* ws = st.registry.workspace_mut(c.workspace_id);
    if (ws == nullptr) return fail(r, "NOT_FOUND", "workspace");
    // Every check stands before the first assignment, so a refused request changes none of the
    // fields, even those that were valid.
    if (c.name && c.name->size() > limits::kName) return fail(r, "BAD_REQUEST", "name too long");
    if (c.group_id.is_set() && c.group_id.value.size() > limits::kName)
        return fail(r, "BAD_REQUEST", "group_id too long");
    // Counts the whole new text without deducting what it replaces: changing a name of 10 bytes to
    // one of 12 asks for room for 12.
    const std::size_t text =
        (c.name ? c.name->size() : 0) + (c.group_id.is_set() ? c.group_id.value.size() : 0);
    // Requests that add no text skip the check, so pinning, reordering or leaving a group still
    // works when the state is full.
    if (text > 0 && !limits::room_for(st.registry, text, 0))
        return fail(r, "BAD_REQUEST", "state too large");
    if (c.name) ws->name = *c.name;
    // The group has three cases: cleared, set to a value, or not mentioned, which leaves it as it
    // is.
    if (c.group_id.is_clear()) ws->group_id.reset();
    if (c.group_id.is_set()) ws->group_id = c.group_id.value;
    if (c.unread) ws->unread = *c.unread;
    if (c.order) ws->order = *c.order;
    if (c.pinned) ws->pinned = *c.pinned;
    // The view is taken after the changes, so clients receive the workspace as it now is.
    if (auto view = st.registry.workspace_view(c.workspace_id))
        broadcast_evt(st.clients, proto::Evt{proto::evt::WorkspaceChanged{std::move(*view)}});
    mark_state(st);
    return ok(r);
}

namespace {

// The refusal of a group's name and colour, or none.
std::optional<std::string> group_texts(const RouterState& st, const std::string* name,
                                       const std::string* color, std::size_t items) {
    // A null pointer stands for a text the request does not change; it is neither measured nor
    // counted.
    if (name && name->size() > limits::kName) return "name too long";
    if (color && color->size() > limits::kColor) return "color too long";
    const std::size_t text = (name ? name->size() : 0) + (color ? color->size() : 0);
    // A new group passes one item and is checked even with empty texts; a change passes none and
    // is checked only when it brings text.
    if ((text > 0 || items > 0) && !limits::room_for(st.registry, text, items))
        return "state too large";
    return std::nullopt;
}

}  // namespace

proto::Res run(RouterState& st, Request& r, proto::cmd::CreateGroup& c) {
    // The check reads both texts, so it must precede the moves into the registry below.
    if (auto refused = group_texts(st, &c.name, &c.color, 1))
        return fail(r, "BAD_REQUEST", *refused);
    proto::GroupId id = st.registry.create_group(std::move(c.name), std::move(c.color));
    broadcast_groups(st);
    mark_state(st);
    return ok(r, proto::to_value(proto::CreateGroupReply{id}));
}

proto::Res run(RouterState& st, Request& r, proto::cmd::SetGroup& c) {
    proto::Group* g = st.registry.group_mut(c.group_id);
    if (g == nullptr) return fail(r, "NOT_FOUND", "group");
    if (auto refused =
            group_texts(st, c.name ? &*c.name : nullptr, c.color ? &*c.color : nullptr, 0))
        return fail(r, "BAD_REQUEST", *refused);
    // Absent fields keep their values. The pointer from group_mut is still good here, as nothing
    // between the lookup and this line changes the registry.
    if (c.name) g->name = *c.name;
    if (c.color) g->color = *c.color;
    if (c.order) g->order = *c.order;
    broadcast_groups(st);
    mark_state(st);
    return ok(r);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::DeleteGroup& c) {
    // There is no lookup first: an id that matches no group is also answered with success, and the
    // group list is broadcast all the same.
    st.registry.delete_group(c.group_id);
    broadcast_groups(st);
    mark_state(st);
    return ok(r);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::SetState& c) {
    if (!st.registry.is_running(c.surface_id)) return fail(r, "NOT_FOUND", "surface not running");
    st.registry.set_state(c.surface_id, c.state);
    broadcast_evt(st.clients, proto::Evt{proto::evt::State{c.surface_id, c.state}});
    // Only states that map to an event kind are logged; the others are broadcast and leave no
    // entry.
    if (auto kind = event_kind_of(c.state))
        record_event(st.registry, st.event_log, st.event_persister, st.clients, c.surface_id,
                     *kind);
    return ok(r);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::EventLog& c) {
    proto::EventLogReply reply;
    reply.events = st.event_log.recent(c.limit);
    // The limit applies to the returned events only, so the unread count can be larger than the
    // list.
    reply.unread = st.event_log.unread_count();
    return ok(r, proto::to_value(reply));
}

proto::Res run(RouterState& st, Request& r, proto::cmd::MarkRead& c) {
    auto ids = st.event_log.mark_read(c.target);
    // When nothing was unread there is nothing to write or tell, and the client still gets
    // success.
    if (!ids.empty()) {
        mark_events(st);
        broadcast_evt(st.clients, proto::Evt{proto::evt::EventsRead{std::move(ids)}});
    }
    return ok(r);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::ClearEvents&) {
    st.event_log.clear();
    mark_events(st);
    broadcast_evt(st.clients, proto::Evt{proto::evt::EventsCleared{}});
    return ok(r);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::Health&) {
    proto::HealthReply reply;
    reply.version = VORNISH_VERSION;
    reply.build = VORNISH_BUILD_ID;
    reply.pid = static_cast<std::uint32_t>(::getpid());
    reply.started_at_ms = st.started_at_ms;
    return ok(r, proto::to_value(reply));
}

proto::Res run(RouterState&, Request& r, proto::cmd::WhichAgents& c) {
    proto::WhichAgentsReply reply;
    // The reply keeps the order of the candidates and simply leaves out those not installed.
    for (const auto& name : c.candidates)
        if (config::is_installed(name)) reply.available.push_back(name);
    return ok(r, proto::to_value(reply));
}

proto::Res run(RouterState& st, Request& r, proto::cmd::Status&) {
    return ok(r, proto::to_value(st.registry.status()));
}

Reply run_async(RouterState& st, Request& r, proto::cmd::Shutdown&) {
    // Changes still in their quiet period are saved first: the process ends
    // without running anything else.
    co_await save_pending(st);
    // The writer ends the process once the reply is on the socket; the timer
    // covers a client that does not read.
    exit_after_reply(r.client, r.id);
    proto::Envelope reply = success_envelope(r);
    // The writer has to be told about the exit before this send: it could put the reply on the
    // socket before this coroutine runs again.
    const bool sent = co_await r.reply->send(std::move(reply));
    // With the connection gone no writer will see the reply, so the process is ended here at once.
    if (!sent) end_process(0);
    // These 2 s start once the reply is queued and come on top of the up to 3 s spent saving.
    asio::steady_timer timer(st.executor, std::chrono::seconds(2));
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    end_process(0);
}

proto::Res run(RouterState& st, Request& r, proto::cmd::GetConfig&) {
    return ok(r, proto::to_value(st.config.to_view()));
}

Reply run_async(RouterState& st, Request& r, proto::cmd::SetConfig& c) {
    auto check = config::check_set_config(c);
    if (check != config::SetConfigCheck::Ok)
        co_return fail(r, "BAD_CONFIG", std::string(config::check_message(check)));
    // The changes go into a copy. The running configuration stays as it was until the file is
    // written, so a failed save leaves it in force.
    Config changed = config::apply_set_config(st.config, c);

    // The save blocks, so it runs on the pool; the router waits for it.
    std::tuple<std::exception_ptr, std::optional<std::string>> saved = co_await asio::co_spawn(
        st.blocking, save_config(changed), asio::as_tuple(asio::use_awaitable));
    // The exception is tested first: with one, the second element is empty, which alone would read
    // as a successful save. The second element carries the errors that save() reports without
    // throwing.
    if (std::get<0>(saved)) co_return fail(r, "SAVE_FAILED", exception_text(std::get<0>(saved)));
    if (std::get<1>(saved)) co_return fail(r, "SAVE_FAILED", *std::get<1>(saved));
    co_return apply_config(st, r, std::move(changed));
}

}  // namespace vornish::daemon::commands
