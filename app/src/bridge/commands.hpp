// The bodies of the daemon-backed page commands: each reads its arguments in
// order and builds the one protocol request it sends.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "bridge/args.hpp"
#include "bridge/bridge.hpp"

namespace vornish::app {

// Builds the request, or none with the error text in `args` (or `error`).
// attach and detach change the bridge's output table here, before sending.
using Prepare = std::optional<proto::Cmd> (*)(Bridge& bridge, const Call& call, Args& args,
                                              std::string& error);

struct DaemonCommand {
    std::string_view name;
    Prepare prepare;
    bool fire = false;  // queued without waiting for an answer
};

// The 28 daemon-backed commands; null for any other name.
const DaemonCommand* find_daemon_command(std::string_view name);

// Standard base64 with padding.
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace vornish::app
