// Where each attached surface's output goes on its way to the page, with the
// per-pane credit that keeps the page's unprocessed output bounded.
//
// A pane's output is handed on only while the bytes handed to it minus the
// bytes its widget reported processed stay within the window. Beyond it the
// pane is behind: its output is dropped here, the page is told once
// ({"behind":true} on the channel) and catches up by attaching again, which
// gives it the daemon's current screen. Between an attach request and its
// reply the surface's output is dropped too: all of it is already in the
// snapshot that reply carries (re-attaching while output flows would
// otherwise show it twice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "shell/host.hpp"

namespace vornish::app {

class Outlets {
public:
    // Unprocessed output allowed per pane, in terminal bytes.
    static constexpr std::size_t kDefaultWindow = 1024 * 1024;

    explicit Outlets(std::size_t window = kDefaultWindow) : window_(window) {}

    // A new channel for the surface, with a fresh credit; its output waits
    // for the reply to `attach_request`.
    void open(const std::string& surface, std::shared_ptr<Channel> ch);
    void close(const std::string& surface);
    // The attach request that opened the surface's channel was sent as `id`.
    void attach_sent(const std::string& surface, std::uint64_t id);
    // A reply arrived; from here on an attach's surface gets its output.
    void reply_seen(std::uint64_t id);
    // One output chunk from the daemon: handed on, or dropped.
    void output(const std::string& surface, std::span<const std::uint8_t> bytes);
    // The daemon dropped output of the surface because we did not keep up:
    // the pane is behind, as if we had skipped it here. Before the reply to
    // an attach it means nothing: that reply's screen holds it.
    void lost(const std::string& surface);
    // The page's widget has processed `bytes` more of the surface's output.
    void processed(const std::string& surface, std::uint64_t bytes);

    // What a pane has in flight (for tests and diagnostics).
    struct Counts {
        std::uint64_t handed = 0;
        std::uint64_t processed = 0;
        bool behind = false;
        bool waiting = false;
    };
    Counts counts(const std::string& surface) const;

private:
    struct Outlet {
        std::shared_ptr<Channel> ch;
        std::uint64_t handed = 0;
        std::uint64_t processed = 0;
        bool behind = false;
        bool waiting = true;
        std::uint64_t attach_id = 0;  // 0: not sent yet
    };
    // Told once; its output is dropped until it attaches again. `m_` held.
    static void fall_behind(Outlet& o);

    std::size_t window_;
    mutable std::mutex m_;
    std::map<std::string, Outlet, std::less<>> outlets_;
    std::map<std::uint64_t, std::string> attaches_;  // request id -> surface
};

// The channel message of one output chunk: its bytes as base64 text.
Json output_message(std::span<const std::uint8_t> bytes);

}  // namespace vornish::app
