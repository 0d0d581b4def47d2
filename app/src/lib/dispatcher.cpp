// The set-up step and the page command dispatcher: the 31 page commands by
// exact name, the shared bridge and where each body runs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <iostream>

#include "bridge/backend.hpp"
#include "bridge/bridge.hpp"
#include "bridge/commands.hpp"
#include "bridge/system.hpp"
#include "bridge/update.hpp"

namespace vornish::app {

namespace {

std::string state_error(std::string_view command) {
    return "no shared state registered for argument `state` of command `" + std::string(command) +
           "`";
}

// Gives the page a request's outcome: the reply's data or what went wrong.
void answer_with(Responder& answer, Bridge::Outcome outcome) {
    if (auto* err = std::get_if<std::string>(&outcome)) {
        answer.reject(std::move(*err));
        return;
    }
    auto data = data_of(std::get<proto::Envelope>(outcome));
    if (auto* err = std::get_if<std::string>(&data))
        answer.reject(std::move(*err));
    else
        answer.resolve(std::move(std::get<Json>(data)));
}

// The wait for the reply, the reconnect and the resend, away from the
// ordered first half.
asio::awaitable<void> finish_call(std::shared_ptr<Bridge> bridge, Bridge::Attempt attempt,
                                  std::shared_ptr<Responder> answer) {
    answer_with(*answer, co_await bridge->finish(std::move(attempt)));
}

// Runs in call order on the bridge: argument reading, the output table's
// change, the reply slot and the envelope's place in the writer queue.
asio::awaitable<void> start_call(std::shared_ptr<Bridge> bridge, const DaemonCommand* command,
                                 std::shared_ptr<Call> call) {
    Args args(command->name, call->args);
    std::string error;
    auto cmd = command->prepare(*bridge, *call, args, error);
    if (!cmd) {
        call->answer->reject(error.empty() ? args.error() : error);
        co_return;
    }
    if (command->fire) {
        co_await bridge->fire(std::move(*cmd));
        call->answer->resolve(nullptr);
        co_return;
    }
    std::function<void(std::uint64_t)> numbered;
    if (const auto* a =
            std::get_if<proto::cmd::Attach>(static_cast<const proto::Cmd::variant*>(&*cmd)))
        numbered = [bridge, surface = a->surface_id](std::uint64_t id) {
            bridge->outlets().attach_sent(surface, id);
        };
    auto attempt = co_await bridge->begin(std::move(*cmd), std::move(numbered));
    asio::co_spawn(bridge->executor(), finish_call(bridge, std::move(attempt), call->answer),
                   asio::detached);
}

}  // namespace

void backend_setup(AppRef app) {
    Result<std::shared_ptr<Bridge>> result = std::string("could not start the connection");
    try {
        auto future = asio::co_spawn(app->runtime(), Bridge::connect(app), asio::use_future);
        result = future.get();
    } catch (const std::exception& e) {
        result = std::string(e.what());
    }
    if (auto* err = std::get_if<std::string>(&result)) {
        std::string line = "vornish: could not connect to vornishd: " + *err +
                           " \xE2\x80\x94 start it manually or set VORNISHD_BIN/VORNISH_SOCK\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return;
    }
    app->state().put(std::get<std::shared_ptr<Bridge>>(result));
}

bool backend_dispatch(AppRef app, Call&& call) {
    const std::string& name = call.name;
    if (name == "list_fonts") {
        Json names = Json::array();
        for (auto& n : list_fonts()) names.push_back(std::move(n));
        call.answer->resolve(std::move(names));
        return true;
    }
    if (name == "open_external") {
        Args args(name, call.args);
        std::string url;
        if (!args.required("url", url)) {
            call.answer->reject(args.error());
        } else if (auto err = open_external(url)) {
            call.answer->reject(std::move(*err));
        } else {
            call.answer->resolve(nullptr);
        }
        return true;
    }
    if (name == "check_update") {
        // The transfer blocks: it runs on the blocking pool, never on the
        // runtime that carries the bridge.
        asio::post(app->blocking(), [version = app->info().version, answer = call.answer] {
            answer->resolve(check_update(version));
        });
        return true;
    }
    if (name == "ack_output") {
        // Answered at once and never queued behind the ordered calls: the
        // credit it returns is what lets the pane's output go on.
        Args args(name, call.args);
        std::string surface;
        std::uint64_t bytes = 0;
        auto bridge = app->state().get_as<Bridge>();
        if (!args.required("surfaceId", surface) || !args.required("bytes", bytes)) {
            call.answer->reject(args.error());
        } else {
            if (bridge) bridge->outlets().processed(surface, bytes);
            call.answer->resolve(nullptr);
        }
        return true;
    }
    const DaemonCommand* command = find_daemon_command(name);
    if (!command) return false;

    auto bridge = app->state().get_as<Bridge>();
    if (!bridge) {
        asio::post(app->runtime(), [answer = call.answer, text = state_error(command->name)] {
            answer->reject(text);
        });
        return true;
    }
    auto shared = std::make_shared<Call>(std::move(call));
    auto job = [bridge, command, shared]() { return start_call(bridge, command, shared); };
    if (command->name == "input") {
        // A keystroke goes out from the caller's thread when no earlier call
        // is still on its way, and the reader answers its reply. A thread
        // woken for it, or work left after the write, would hold up the
        // daemon's thread, which the kernel often wakes on the writer's
        // processor.
        auto now = [&]() {
            Args args(command->name, shared->args);
            std::string error;
            auto cmd = command->prepare(*bridge, *shared, args, error);
            if (!cmd) return false;  // the ordered way gives the error
            return bridge->send_now(std::move(*cmd),
                                    [answer = shared->answer](Bridge::Outcome outcome) {
                                        answer_with(*answer, std::move(outcome));
                                    });
        };
        bridge->submit_or_now(now, std::move(job));
        return true;
    }
    bridge->submit(std::move(job));
    return true;
}

}  // namespace vornish::app
