// Config record, defaults and view; set_config helpers; shell resolution and
// command search.
#include "model/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vornish/test/env.hpp"
#include "vornish/test/files.hpp"
#include "vornish/test/temp_dir.hpp"

namespace vornish::daemon {
namespace {

namespace fs = std::filesystem;

using vornish::test::SavedEnv;
using vornish::test::set_env;

// Pins VORNISH_SHELL so that the shell in the view does not depend on the account running the
// test.
TEST(Config, DefaultRecordAndView) {
    SavedEnv env{"VORNISH_SHELL"};
    ::setenv("VORNISH_SHELL", "/bin/testshell", 1);
    // Unset fields stay empty in the record and the defaults appear in the view alone, so a
    // default record can be saved without writing any key.
    Config c;
    EXPECT_FALSE(c.default_shell);
    EXPECT_FALSE(c.terminal.font_family);
    EXPECT_FALSE(c.terminal.font_size);
    EXPECT_FALSE(c.appearance.theme);
    EXPECT_FALSE(c.appearance.accent);
    EXPECT_EQ(c.to_view(),
              (proto::ConfigView{"/bin/testshell", "JetBrains Mono", 13, "dark", "blue"}));
}

// The view limits the font size to 10 through 20: 8 and 0 become 10, 40 becomes 20, and 15 stays.
// An empty family counts as set and is shown as "", whereas an unset one shows the default.
TEST(Config, ViewFields) {
    SavedEnv env{"VORNISH_SHELL"};
    ::setenv("VORNISH_SHELL", "/bin/vs", 1);
    struct Case {
        const char* what;
        Config c;
        proto::ConfigView want;
    } cases[] = {
        {"font 8 limited",
         Config{std::nullopt, {std::nullopt, 8}, {}},
         {"/bin/vs", "JetBrains Mono", 10, "dark", "blue"}},
        {"font 40 limited",
         Config{std::nullopt, {std::nullopt, 40}, {}},
         {"/bin/vs", "JetBrains Mono", 20, "dark", "blue"}},
        {"font 0",
         Config{std::nullopt, {std::nullopt, 0}, {}},
         {"/bin/vs", "JetBrains Mono", 10, "dark", "blue"}},
        {"font 15",
         Config{std::nullopt, {std::nullopt, 15}, {}},
         {"/bin/vs", "JetBrains Mono", 15, "dark", "blue"}},
        {"empty family kept",
         Config{std::nullopt, {"", std::nullopt}, {}},
         {"/bin/vs", "", 13, "dark", "blue"}},
        {"texts unvalidated",
         Config{"/bin/zsh", {"Fira", 14}, {"Weird", "pink"}},
         {"/bin/vs", "Fira", 14, "Weird", "pink"}},  // VORNISH_SHELL wins over the file
    };
    for (const auto& c : cases) EXPECT_EQ(c.c.to_view(), c.want) << c.what;
    // The record keeps what it holds.
    Config c{std::nullopt, {std::nullopt, 40}, {}};
    // The result is dropped on purpose: the call is made to show that limiting 40 to 20 happens in
    // the view and does not write back to the record.
    c.to_view();
    EXPECT_EQ(c.terminal.font_size, 40);
}

// The order is VORNISH_SHELL, the configured shell, the account's login shell, then SHELL. An
// empty or non-UTF-8 value counts as absent and the next source is tried.
TEST(Config, ResolvedShellOrder) {
    SavedEnv env{"VORNISH_SHELL", "SHELL"};
    // Depends on the account running the test, so the last two cases take their expected value
    // from it and fall back to SHELL when it is empty.
    auto login = config::login_shell();
    struct Case {
        const char* what;
        std::optional<std::string> vornish_shell, shell, configured;
        std::string want;
    } cases[] = {
        {"VORNISH_SHELL wins", "/bin/v", "/bin/s", "/bin/cfg", "/bin/v"},
        {"empty VORNISH_SHELL skipped", "", "/bin/s", "/bin/cfg", "/bin/cfg"},
        {"invalid VORNISH_SHELL skipped", "/bin/\xff", "/bin/s", "/bin/cfg", "/bin/cfg"},
        {"empty configured skipped", std::nullopt, "/bin/s", "", login ? *login : "/bin/s"},
        {"no configured", std::nullopt, "/bin/s", std::nullopt, login ? *login : "/bin/s"},
    };
    // The static function, the member and the view have to agree on each case.
    for (const auto& c : cases) {
        set_env("VORNISH_SHELL", c.vornish_shell);
        set_env("SHELL", c.shell);
        EXPECT_EQ(Config::resolve_shell(c.configured), c.want) << c.what;
        Config cfg;
        cfg.default_shell = c.configured;
        EXPECT_EQ(cfg.resolved_shell(), c.want) << c.what;
        EXPECT_EQ(cfg.to_view().default_shell, c.want) << c.what;
    }
}

TEST(Config, ShellFallbacksWithoutPasswordEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a uid without a password entry";
    // The child changes its uid and environment for good; the parent process keeps its own.
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setuid(54321) != 0) ::_exit(10);
        // A precondition for the rest: with a login shell found, SHELL would not be reached.
        if (config::login_shell()) ::_exit(11);
        ::unsetenv("VORNISH_SHELL");
        ::setenv("SHELL", "/bin/from-env", 1);
        if (Config::resolve_shell(std::nullopt) != "/bin/from-env") ::_exit(12);
        ::setenv("SHELL", "", 1);
        // An empty SHELL is treated like a missing one, and both end at /bin/sh.
        if (Config::resolve_shell(std::nullopt) != "/bin/sh") ::_exit(13);
        ::unsetenv("SHELL");
        if (Config::resolve_shell(std::nullopt) != "/bin/sh") ::_exit(14);
        // A configured shell is taken without any account entry.
        if (Config::resolve_shell(std::string("/bin/cfg")) != "/bin/cfg") ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // The codes 10 to 15 name the step that failed in the child.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Names must match exactly: "Dark" and "dark " are refused. An absent field passes, but an empty
// theme does not.
TEST(ConfigSetConfig, Checks) {
    using config::SetConfigCheck;
    struct Case {
        std::optional<std::string> theme, accent;
        SetConfigCheck want;
    } cases[] = {
        {std::nullopt, std::nullopt, SetConfigCheck::Ok},
        {"dark", "blue", SetConfigCheck::Ok},
        {"light", "orange", SetConfigCheck::Ok},
        {std::nullopt, "teal", SetConfigCheck::Ok},
        {"Dark", std::nullopt, SetConfigCheck::BadTheme},
        {"dark ", std::nullopt, SetConfigCheck::BadTheme},
        {"", std::nullopt, SetConfigCheck::BadTheme},
        {"dark", "red", SetConfigCheck::BadAccent},
        {"bad", "bad", SetConfigCheck::BadTheme},  // theme first
    };
    for (const auto& c : cases) {
        proto::cmd::SetConfig args;
        args.theme = c.theme;
        args.accent = c.accent;
        EXPECT_EQ(config::check_set_config(args), c.want);
    }
    // The message is the name of the offending field.
    EXPECT_EQ(config::check_message(SetConfigCheck::BadTheme), "theme");
    EXPECT_EQ(config::check_message(SetConfigCheck::BadAccent), "accent");
    for (auto a : {"blue", "green", "teal", "purple", "orange"}) EXPECT_TRUE(config::is_accent(a));
}

TEST(ConfigSetConfig, Apply) {
    // Every field is set, so a cleared or changed one shows. The blocks below share this record
    // and each expects its original values, so apply_set_config must leave its input as it was.
    Config base{"/bin/zsh", {"Fira", 12}, {"light", "green"}};
    {
        proto::cmd::SetConfig args;  // nothing given: nothing changes
        EXPECT_EQ(config::apply_set_config(base, args), base);
    }
    {
        proto::cmd::SetConfig args;
        // An empty text clears the field back to unset, so the default applies again.
        args.default_shell = "";
        args.font_family = "";
        // Sizes are limited when they are set, here from 3 up to 10 and below from 99 down to 20,
        // unlike sizes read from config.toml, which are kept as they are.
        args.font_size = 3;
        args.theme = "dark";
        args.accent = "teal";
        Config out = config::apply_set_config(base, args);
        EXPECT_EQ(out, (Config{std::nullopt, {std::nullopt, 10}, {"dark", "teal"}}));
    }
    {
        // Fields that are not given keep the base's values, here the family, theme and accent.
        proto::cmd::SetConfig args;
        args.default_shell = "/bin/fish";
        args.font_size = 99;
        Config out = config::apply_set_config(base, args);
        EXPECT_EQ(out, (Config{"/bin/fish", {"Fira", 20}, {"light", "green"}}));
    }
}

// Lays out two folders with entries that differ in one property at a time: execute bits, file
// type, or being a link.
class IsInstalled : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "other");
        file("bin/tool", 0755);
        file("bin/plain", 0644);
        // Execute permission for the owner alone is enough.
        file("other/second", 0700);
        // The folder also gets execute bits, so the mode cannot rule it out; its type must.
        fs::create_directory(dir_ / "bin" / "folder");
        ::chmod((dir_ / "bin" / "folder").c_str(), 0755);
        // Links are judged by their target: this one counts as installed, the one to the 0644 file
        // does not.
        fs::create_symlink(dir_ / "bin" / "tool", dir_ / "bin" / "link");
        fs::create_symlink(dir_ / "bin" / "plain", dir_ / "bin" / "link-plain");
    }
    void file(const char* rel, mode_t mode) {
        vornish::test::write_file(dir_ / rel, "#!/bin/sh\n", fs::perms(mode));
    }
    vornish::test::TempDir tmp_{"vornish-cfg"};
    fs::path dir_ = tmp_.path();
};

TEST_F(IsInstalled, Cases) {
    // Besides the two real folders, the list has empty entries at the start and in the middle, and
    // a trailing slash on the last folder.
    std::string search = ":" + (dir_ / "bin").string() + "::" + (dir_ / "other").string() + "/";
    struct Case {
        std::string name;
        bool want;
    } cases[] = {
        {"", false},
        {"tool", true},
        {"second", true},  // folder given with a trailing "/"
        {"plain", false},  // 0644
        {"folder", false},
        {"link", true},
        {"link-plain", false},
        {"missing", false},
        {(dir_ / "bin" / "tool").string(), true},  // a path is tested as it is
        {(dir_ / "bin" / "plain").string(), false},
        {"bin/tool", false},                 // relative to the working folder
        {std::string("tool\0x", 6), false},  // NUL: false
    };
    // A name containing a slash is not joined to the search folders, so "bin/tool" fails although
    // bin/tool exists under dir_. The NUL case is six characters long; cut at the NUL it would
    // read "tool" and be found.
    for (const auto& c : cases)
        EXPECT_EQ(config::is_installed_in(c.name, search), c.want) << c.name;
}

TEST_F(IsInstalled, HomeLocalBinWithoutPath) {
    SavedEnv env{"HOME", "PATH"};
    // Only .local/bin is created, yet the expected path names the other home folders too: they are
    // listed whether or not they exist.
    fs::create_directories(dir_ / "home" / ".local" / "bin");
    // The temporary stream closes at the end of the statement, so the file is there for the chmod.
    std::ofstream(dir_ / "home/.local/bin/claude") << "x";
    ::chmod((dir_ / "home/.local/bin/claude").c_str(), 0755);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("PATH", "/nonexistent-vornish:/usr/bin", 1);
    // Without a shell to ask, the path starts with the daemon's own PATH.
    std::string p = config::enriched_path_for(std::nullopt);
    EXPECT_TRUE(config::is_installed_in("claude", p));
    // The order: daemon PATH, then the fixed folders (seen ones dropped), then home folders.
    std::string h = (dir_ / "home").string();
    // /usr/bin keeps its place from PATH and is left out of the fixed folders, while /bin is still
    // added there.
    EXPECT_EQ(
        p, "/nonexistent-vornish:/usr/bin:/opt/homebrew/bin:/usr/local/bin:/bin:/usr/sbin:/sbin:" +
               h + "/.local/bin:" + h + "/.npm-global/bin:" + h + "/.cargo/bin:" + h +
               "/.bun/bin:" + h + "/.deno/bin:" + h + "/.volta/bin:" + h + "/go/bin");
    ::unsetenv("HOME");
    ::unsetenv("PATH");
    // With neither variable set, the six fixed folders remain.
    EXPECT_EQ(config::enriched_path_for(std::nullopt),
              "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    // Needs no search path from the caller and finds sh even though PATH is unset.
    EXPECT_TRUE(config::is_installed("sh"));
    EXPECT_FALSE(config::is_installed(""));
}

}  // namespace
}  // namespace vornish::daemon
