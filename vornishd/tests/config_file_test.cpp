// config.toml reading and writing, and the login shell's search path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "model/config.hpp"
#include "vornish/test/env.hpp"
#include "vornish/test/files.hpp"
#include "vornish/test/temp_dir.hpp"

namespace vornish::daemon {
namespace {

namespace fs = std::filesystem;

using vornish::test::read_file;
using vornish::test::write_file;

// A temporary HOME for the process; the old value comes back afterwards.
class TempHome : public ::testing::Test {
protected:
    // The members exist before SetUp runs, so env_ is already built when HOME is replaced here.
    void SetUp() override { ::setenv("HOME", dir_.c_str(), 1); }
    fs::path data() const { return dir_ / ".vornish"; }
    fs::path file() const { return data() / "config.toml"; }

    // Declaration order counts: dir_ takes its value from tmp_ and must come after it. Destruction
    // runs backwards, so env_ goes before the folder does.
    vornish::test::TempDir tmp_{"vornish-home"};
    vornish::test::SavedEnv env_{"HOME"};
    fs::path dir_ = tmp_.path();
};

// Sets every field, and serves both as the expected result of reading and as the source for
// writing, so a change here must be matched in the literal texts of both tests.
Config full() {
    return Config{"/bin/zsh", {"JetBrains Mono", 14}, {"dark", "blue"}};
}

// One bad value rejects the whole text: in the "font size 70000" case the valid default_shell
// before it is lost too. Unknown keys and surplus array items are passed over instead.
TEST(ConfigToml, Reading) {
    struct Case {
        const char* what;
        const char* text;
        // Tells a rejected text (std::nullopt) from an accepted one that sets nothing (Config{}).
        std::optional<Config> want;
    } cases[] = {
        {"empty", "", Config{}},
        {"all keys",
         "default_shell = \"/bin/zsh\"\n[terminal]\nfont_family = \"JetBrains Mono\"\n"
         "font_size = 14\n[appearance]\ntheme = \"dark\"\naccent = \"blue\"\n",
         full()},
        {"inline tables",
         "terminal = { font_family = \"Fira\", font_size = 12 }\n"
         "appearance = { accent = \"teal\" }\n",
         Config{std::nullopt, {"Fira", 12}, {std::nullopt, "teal"}}},
        {"arrays in field order",
         "terminal = [\"Fira\", 12, \"surplus\"]\nappearance = [\"light\"]\n",
         Config{std::nullopt, {"Fira", 12}, {"light", std::nullopt}}},
        {"other keys ignored",
         "x = 1\n[terminal]\nfont_size = 8\nligatures = true\n[other]\ny = 2\n",
         Config{std::nullopt, {std::nullopt, 8}, {}}},
        {"font size 40 kept", "[terminal]\nfont_size = 40\n",
         Config{std::nullopt, {std::nullopt, 40}, {}}},
        {"hex integer", "[terminal]\nfont_size = 0x10\n",
         Config{std::nullopt, {std::nullopt, 16}, {}}},
        {"empty shell kept", "default_shell = \"\"\n", Config{"", {}, {}}},
        {"font size 70000", "default_shell = \"/bin/zsh\"\n[terminal]\nfont_size = 70000\n",
         std::nullopt},
        {"negative font size", "[terminal]\nfont_size = -1\n", std::nullopt},
        {"font size as text", "default_shell = \"/bin/zsh\"\n[terminal]\nfont_size = \"14\"\n",
         std::nullopt},
        {"font size as fraction", "[terminal]\nfont_size = 14.0\n", std::nullopt},
        {"theme as number", "[appearance]\ntheme = 1\n", std::nullopt},
        {"shell as boolean", "default_shell = true\n", std::nullopt},
        {"terminal a text", "terminal = \"big\"\n", std::nullopt},
        {"array value of wrong type", "terminal = [12]\n", std::nullopt},
        {"key given twice", "default_shell = \"a\"\ndefault_shell = \"b\"\n", std::nullopt},
        {"table given twice", "[terminal]\n[terminal]\n", std::nullopt},
        {"syntax error", "default_shell = \n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Config::from_toml(c.text), c.want) << c.what;
}

// Both table headers are written even when nothing stands under them. default_shell has to come
// before the first header, since TOML would otherwise count it as a key of that table.
TEST(ConfigToml, WritingLayout) {
    EXPECT_EQ(Config{}.to_toml(), "[terminal]\n\n[appearance]\n");
    EXPECT_EQ(full().to_toml(),
              "default_shell = \"/bin/zsh\"\n\n[terminal]\nfont_family = \"JetBrains Mono\"\n"
              "font_size = 14\n\n[appearance]\ntheme = \"dark\"\naccent = \"blue\"\n");
    // The outer parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ((Config{std::nullopt, {}, {std::nullopt, "teal"}}).to_toml(),
              "[terminal]\n\n[appearance]\naccent = \"teal\"\n");
    // Texts that need escapes read back unchanged.
    Config odd{std::string("a\"b\\c\nd\te\x01\x7f\0z", 14), {"Ünïcode ✓", 0}, {"'", "\r"}};
    // The explicit length of 14 takes in the embedded NUL, the z after it and the literal's
    // closing NUL; a conversion from a plain char pointer would stop at the first NUL. The font
    // size 0 must come back as a set value, not as an absent one.
    EXPECT_EQ(Config::from_toml(odd.to_toml()), odd) << odd.to_toml();
}

// The test does not create .vornish itself, so the first save has to make the folder as well as
// the file.
TEST_F(TempHome, SaveAndLoad) {
    EXPECT_EQ(Config::load(), Config{});  // no file
    ASSERT_TRUE(full().save());
    EXPECT_EQ(read_file(file()), full().to_toml());
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type from st_mode and keeps the permission, setuid, setgid and
    // sticky bits. A newly created file is open to its owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Config::load(), full());
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

    // An existing file keeps its mode.
    ::chmod(file().c_str(), 0640);
    // The new text is also shorter than the old one, so the exact comparison below would show any
    // leftover tail.
    ASSERT_TRUE(Config{}.save());
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(file()), "[terminal]\n\n[appearance]\n");
}

TEST_F(TempHome, UnreadableFilesGiveDefaults) {
    fs::create_directories(data());
    // The byte 0xff cannot occur in UTF-8. It costs the whole file, including the well-formed
    // default_shell line.
    write_file(file(), "default_shell = \"/bin/zsh\"\ntheme = \"\xff\"\n");  // not UTF-8
    EXPECT_EQ(Config::load(), Config{});
    write_file(file(), "[terminal]\nfont_size = 8\n");
    Config c = Config::load();
    // The record holds the 8 from the file, although to_view reports such a size as 10.
    EXPECT_EQ(c.terminal.font_size, 8);
    // A save that does not touch the size writes it back as it was.
    c.appearance.theme = "light";
    ASSERT_TRUE(c.save());
    EXPECT_EQ(read_file(file()), "[terminal]\nfont_size = 8\n\n[appearance]\ntheme = \"light\"\n");
}

TEST_F(TempHome, SaveFollowsLink) {
    fs::create_directories(data());
    fs::create_directories(dir_ / "dotfiles");
    write_file(dir_ / "dotfiles" / "vornish.toml", "old\n", fs::perms(0644));
    // A relative target is resolved from the folder that holds the link, here .vornish, so
    // "../dotfiles" leads to dir_/dotfiles.
    fs::create_symlink("../dotfiles/vornish.toml", file());
    ASSERT_TRUE(full().save());
    // symlink_status looks at the link itself; plain status would follow it. The link must still
    // be there after the save, with the new text and the old mode on its target.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    EXPECT_EQ(read_file(dir_ / "dotfiles" / "vornish.toml"), full().to_toml());
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "dotfiles" / "vornish.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Config::load(), full());
}

TEST_F(TempHome, SaveOverFolderFails) {
    // Makes config.toml itself a folder, and one that is not empty.
    fs::create_directories(file() / "inner");
    auto saved = full().save();
    ASSERT_FALSE(saved);
    // This is the system's text for EISDIR.
    EXPECT_EQ(saved.error().message, "Is a directory");
    EXPECT_TRUE(fs::is_directory(file() / "inner"));
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
    EXPECT_EQ(Config::load(), Config{});
}

TEST(ConfigSave, NoHome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a uid without a password entry";
    // setuid cannot be undone here, so a child gives up root and the other tests keep it. The
    // child leaves through _exit, which skips the exit handlers and buffers copied from the
    // parent.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::unsetenv("HOME");
        if (::setuid(54321) != 0) ::_exit(10);
        auto r = Config{}.save();
        // Codes 10 to 12 tell the parent which step failed. error() is reached only when r holds
        // no success.
        if (r || r.error().message != "no home dir") ::_exit(11);
        if (!(Config::load() == Config{})) ::_exit(12);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status to compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Stub login shells: scripts that ignore "-lic env" and print what a profile would.
class LoginShell : public ::testing::Test {
protected:
    // The body brings its own newlines. A second call with the same name replaces the script,
    // which the case loop below relies on.
    std::string stub(const std::string& name, const std::string& body) {
        fs::path p = dir_ / name;
        write_file(p, "#!/bin/sh\n" + body, fs::perms(0755));
        return p.string();
    }
    vornish::test::TempDir tmp_{"vornish-shell"};
    fs::path dir_ = tmp_.path();
};

// The first line that starts with PATH= decides, even when its value is blank. In the cases,
// \302\240 is a no-break space in UTF-8, trimmed like other blanks, and \377 turns into U+FFFD (ef
// bf bd). Field 6 of /proc/$$/stat is the session id, which equals the pid in a session leader.
TEST_F(LoginShell, FirstPathLine) {
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> want;
    } cases[] = {
        {"plain", "echo HOME=/x; echo PATH=/a:/b; echo PATH=/c\n", "/a:/b"},
        {"crlf and blanks trimmed", "printf 'PATH=  /a:/b \\302\\240\\r\\n'\n", "/a:/b"},
        {"blank value", "echo 'PATH=   '; echo PATH=/later\n", std::nullopt},
        {"no path line", "echo HOME=/x\n", std::nullopt},
        {"not at line start", "echo XPATH=/a\n", std::nullopt},
        {"arguments passed", "[ \"$1\" = -lic ] && [ \"$2\" = env ] && echo PATH=/ok\n", "/ok"},
        {"stdin is empty", "read line && echo PATH=/read || echo PATH=/eof\n", "/eof"},
        {"own session", "set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ] && echo PATH=/leader\n",
         "/leader"},
        {"exit status ignored", "echo PATH=/a; exit 3\n", "/a"},
        {"stderr ignored", "echo PATH=/err >&2; echo PATH=/out\n", "/out"},
        {"invalid UTF-8 replaced", "printf 'PATH=/a\\377b\\n'\n",
         "/a\xef\xbf\xbd"
         "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(config::probe_login_path(stub("s", c.body)), c.want) << c.what;
    // A shell that cannot be started gives no path, like one that prints none.
    EXPECT_EQ(config::probe_login_path((dir_ / "missing").string()), std::nullopt);
}

TEST_F(LoginShell, Bounded) {
    // A profile that never ends: killed with its whole group at the bound.
    std::string hang = stub("hang", "echo PATH=/early\nsleep 30 &\necho $! > " +
                                        (dir_ / "child").string() + "\nsleep 30\n");
    // PATH=/early was printed well before the bound, yet a shell that has to be killed yields
    // nothing.
    EXPECT_EQ(config::probe_login_path(hang, std::chrono::milliseconds(300)), std::nullopt);
    pid_t child = std::stoi(read_file(dir_ / "child"));
    // The background child was in the killed group: it goes (a zombie of
    // init at most) once the signal is delivered.
    std::string stat_line;
    // Up to 500 rounds of 10 ms, so about five seconds.
    for (int i = 0; i < 500; ++i) {
        stat_line = read_file("/proc/" + std::to_string(child) + "/stat");
        if (stat_line.empty() || stat_line.find(" Z ") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(stat_line.empty() || stat_line.find(" Z ") != std::string::npos) << stat_line;

    // A shell that ends while something it started keeps the pipe open.
    std::string leaves = stub("leaves", "echo PATH=/kept\nsleep 30 &\nexit 0\n");
    // The sleep holds the pipe for 30 seconds, longer than the 20-second bound, so the result has
    // to come from the shell's own exit and not from the end of the pipe.
    EXPECT_EQ(config::probe_login_path(leaves, std::chrono::seconds(20)), "/kept");

    // Output beyond the cap is not looked at.
    std::string big =
        stub("big", "head -c 1100000 /dev/zero | tr '\\0' x\necho\necho PATH=/late\n");
    // The bare echo ends the run of 1,100,000 x characters, so PATH=/late does start a line and is
    // missed because of its position alone.
    EXPECT_EQ(config::probe_login_path(big, std::chrono::seconds(20)), std::nullopt);
}

TEST_F(LoginShell, EnrichedPathOrder) {
    vornish::test::SavedEnv env{"HOME", "PATH"};
    ::unsetenv("HOME");
    ::setenv("PATH", "/d1:/s1:/usr/bin", 1);
    std::string sh = stub("sh", "echo PATH=/s1:/s2:/s1/:/bin\n");
    // The login path comes first and keeps "/s1/", which differs as text from "/s1". From the
    // daemon's PATH, /s1 is dropped as seen; from the fixed folders, /usr/bin and /bin are. With
    // HOME unset no home folders follow.
    EXPECT_EQ(config::enriched_path_for(sh),
              "/s1:/s2:/s1/:/bin:/d1:/usr/bin:/opt/homebrew/bin:/usr/local/bin:/usr/sbin:/sbin");
}

}  // namespace
}  // namespace vornish::daemon
