// The abnormal ends of the start-up, in child processes.
#include "lib/entry.hpp"

#include "shell/gtk_shell.hpp"

#include <gtest/gtest.h>

using namespace vornish::app;

// The context builder throws, so run_with has to end the process with status 101 and one fixed
// line on stderr that leaves out the exception's own text.
TEST(EntryDeathTest, AContextThatFailsToBuildEndsWith101BeforeAnyWindow) {
    bool shell_ran = false;
    EXPECT_EXIT(run_with([]() -> AppContext { throw std::runtime_error("bad built-in text"); },
                         [&](const AppContext&, ShellConfig) {
                             shell_ran = true;
                             // EXPECT_EXIT runs its statement in a child process, so setting
                             // shell_ran there does not reach the parent. This output does: it
                             // would break the anchored stderr pattern.
                             std::fprintf(stderr, "window opened\n");
                             return 0;
                         },
                         {}),
                testing::ExitedWithCode(101),
                "^vornish: building the generated application context panicked\n$");
    EXPECT_FALSE(shell_ran);
}

TEST(EntryDeathTest, AShellThatCannotStartEndsWith101AndSaysWhy) {
    EXPECT_EXIT(run_with([] { return build_context(FileTable(), {}); },
                         [](const AppContext&, ShellConfig) -> int {
                             // Unlike a failed context build, the text of a ShellError is shown,
                             // after a fixed prefix.
                             throw shell::ShellError("cannot open the display");
                         },
                         {}),
                testing::ExitedWithCode(101),
                "^error while running vornish: cannot open the display\n$");
}

TEST(EntryDeathTest, QuittingEndsTheProcessWithTheShellsStatus) {
    EXPECT_EXIT(run_with([] { return build_context(FileTable(), {}); },
                         [](const AppContext& c, ShellConfig) {
                             // Status 3 shows two things at once: the built context reached the
                             // shell, and the shell's return value became the exit status.
                             return c.window.title == "vornish" ? 3 : 4;
                         },
                         {}),
                testing::ExitedWithCode(3), "");
}
