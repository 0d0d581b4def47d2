#pragma once
// A GoogleTest fixture: a fresh vornishd in a temporary home for each test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vornish/test/daemon_client.hpp"
#include "vornish/test/daemon_process.hpp"
#include "vornish/test/env.hpp"
#include "vornish/test/files.hpp"
#include "vornish/test/temp_dir.hpp"

namespace vornish::test {

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        before_start();
        start_daemon();
    }

    // For fixtures that prepare the home or the environment before the start.
    virtual void before_start() {}
    virtual EnvVars daemon_env() { return {}; }

    void start_daemon() {
        daemon_ = std::make_unique<DaemonProcess>(home_, std::vector<std::string>{}, daemon_env(),
                                                  "daemon" + std::to_string(starts_++));
        ASSERT_TRUE(daemon_->wait_listening()) << daemon_->err();
    }

    // Ends the daemon with SIGKILL (nothing pending is saved) and starts another.
    void restart_hard() {
        daemon_->kill_hard();
        start_daemon();
    }

    fs::path data() const { return home_.path() / ".vornish"; }

    void TearDown() override {
        // Under the sanitizers the daemon reports its faults on standard error.
        std::string err = daemon_->err();
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    }

    std::unique_ptr<Client> connect() {
        auto c = std::make_unique<Client>(home_.sock());
        EXPECT_TRUE(c->connected());
        return c;
    }

    // A new, empty project folder in the home.
    fs::path new_folder() {
        fs::path folder = home_.path() / ("project-" + std::to_string(folders_++));
        fs::create_directories(folder);
        return folder;
    }

    // A workspace on a new project folder; its id.
    std::string open_folder(Client& c) {
        auto open = c.request("open", Json{{"path", new_folder().string()}});
        EXPECT_TRUE(open.ok()) << open.res.body;
        return open.data().value("workspace_id", "");
    }

    // A surface running `command` with `args` in workspace `ws`; its id.
    static std::string start(Client& c, const std::string& ws, const std::string& command,
                             std::vector<std::string> args = {}) {
        auto made = c.request("new_surface", Json{{"workspace_id", ws},
                                                  {"command", command},
                                                  {"args", args},
                                                  {"cols", 80},
                                                  {"rows", 24}});
        EXPECT_TRUE(made.ok()) << made.res.body;
        return made.data().value("surface_id", "");
    }

    // Reads output events for `surface` until their text contains `needle`.
    static bool output_contains(Client& c, const std::string& surface, const std::string& needle,
                                std::chrono::milliseconds timeout = 15s) {
        return output_contains(c, surface, needle, timeout, {});
    }

    // The same after a request of this client: a surface writes small output
    // to its clients itself, so output may come before the reply.
    static bool output_contains(Client& c, const Client::Exchange& since,
                                const std::string& surface, const std::string& needle,
                                std::chrono::milliseconds timeout = 15s) {
        std::string seen;
        for (const auto& f : since.before)
            if (f.is_evt("output") && f.json["data"]["surface_id"] == surface)
                for (auto& b : f.json["data"]["bytes"]) seen += char(b.get<int>());
        return output_contains(c, surface, needle, timeout, std::move(seen));
    }

    static bool output_contains(Client& c, const std::string& surface, const std::string& needle,
                                std::chrono::milliseconds timeout, std::string seen) {
        if (seen.find(needle) != std::string::npos) return true;
        auto f = c.wait_for(
            [&](const Frame& f) {
                if (!f.is_evt("output") || f.json["data"]["surface_id"] != surface) return false;
                for (auto& b : f.json["data"]["bytes"]) seen += char(b.get<int>());
                return seen.find(needle) != std::string::npos;
            },
            timeout);
        return f.has_value();
    }

    TempHome home_{"vornishd-test"};
    std::unique_ptr<DaemonProcess> daemon_;
    int folders_ = 0;
    int starts_ = 0;
};

}  // namespace vornish::test
