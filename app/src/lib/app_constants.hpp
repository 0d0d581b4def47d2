// Identity and build settings of the desktop app, shared by the back end and
// its hosts. The version is the one the daemon reports too.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#ifndef VORNISH_VERSION
#error "VORNISH_VERSION comes from the build"
#endif
#ifndef VORNISH_UPDATE_MANIFEST_URL
#error "VORNISH_UPDATE_MANIFEST_URL comes from the build"
#endif
#ifndef VORNISH_UPDATE_DOWNLOAD_URL
#error "VORNISH_UPDATE_DOWNLOAD_URL comes from the build"
#endif

namespace vornish::app {

inline constexpr std::string_view kProductName = "vornish";
inline constexpr std::string_view kVersion = VORNISH_VERSION;
inline constexpr std::string_view kBundleId = "dev.vornish.app";
inline constexpr std::string_view kPackageName = "vornish-app";

// Where the update check looks, unless VORNISH_UPDATE_URL says otherwise,
// and the download address it reports when it learns none.
inline constexpr std::string_view kUpdateManifestUrl = VORNISH_UPDATE_MANIFEST_URL;
inline constexpr std::string_view kUpdateDownloadUrl = VORNISH_UPDATE_DOWNLOAD_URL;

// The bridge to the daemon.
inline constexpr std::size_t kWriterQueueSize = 256;
inline constexpr std::chrono::milliseconds kReplyWait{5000};
inline constexpr int kDaemonStartAttempts = 100;
inline constexpr std::chrono::milliseconds kDaemonStartPause{30};
// A daemon that gave way to one still ending is started again after at
// least this many pauses.
inline constexpr int kDaemonRestartEvery = 5;

// The update check.
inline constexpr long kUpdateTimeoutMs = 10000;
inline constexpr long kUpdateMaxRedirects = 10;
inline constexpr std::size_t kUpdateMaxBody = 1024 * 1024;

// Page events.
inline constexpr std::string_view kEvtEvent = "vornish:evt";
inline constexpr std::string_view kDisconnectedEvent = "vornish:disconnected";
inline constexpr std::string_view kReconnectedEvent = "vornish:reconnected";

}  // namespace vornish::app
