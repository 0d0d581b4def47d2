#include "lib/entry.hpp"

#include "bridge/backend.hpp"
#include "shell/gtk_shell.hpp"

#include <pthread.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vornish::app {

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

struct ContextJob {
    const std::function<AppContext()>* build;
    std::optional<AppContext> result;
};

void* build_on_thread(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    try {
        job->result.emplace((*job->build)());
    } catch (...) {
        // Left empty: the caller reports it.
    }
    return nullptr;
}

}  // namespace

int run_with(const std::function<AppContext()>& build,
             const std::function<int(const AppContext&, ShellConfig)>& shell, ShellConfig config) {
    // The context is built on a thread of its own with an 8 MiB stack and
    // joined at once.
    ContextJob job{&build, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t th;
    if (pthread_attr_setstacksize(&attr, kContextStack) != 0 ||
        pthread_create(&th, &attr, build_on_thread, &job) != 0) {
        pthread_attr_destroy(&attr);
        die("unable to create thread with 8MiB stack");
    }
    pthread_attr_destroy(&attr);
    pthread_join(th, nullptr);
    if (!job.result) die("vornish: building the generated application context panicked");

    // The context lives as long as the process: the shell and the back
    // end's tasks refer to it until exit.
    static std::optional<AppContext> context;
    context = std::move(job.result);
    int status = 0;
    try {
        status = shell(*context, std::move(config));
    } catch (const std::exception& e) {
        die(std::string("error while running vornish: ") + e.what());
    }
    // Quitting ends the process here; the back end's tasks end with it and
    // the daemon keeps running.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

int run() {
    // A write to a daemon that went away must fail, not end the app; set
    // before any thread starts.
    std::signal(SIGPIPE, SIG_IGN);
    ShellConfig config;
    config.setup = [](AppRef app) { backend_setup(std::move(app)); };
    config.dispatch = [](AppRef app, Call&& call) {
        return backend_dispatch(std::move(app), std::move(call));
    };
    return run_with([] { return build_context(FileTable(embedded_files()), default_icon_rgba()); },
                    shell::run_shell, std::move(config));
}

}  // namespace vornish::app
