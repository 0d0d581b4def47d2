// The descriptor limit: raised for this process, the original one for children. A file of
// its own, since it changes the limit of the whole test process.

#include "support.hpp"

#include <sys/resource.h>

namespace vornish::pty::test {
namespace {

TEST(Limit, ChildrenKeepTheLimitTheProcessStartedWith) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to show the difference";
    lim.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

    raise_nofile_limit();
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, lim.rlim_max);

    auto out = run_to_end(sh("ulimit -n"));
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(lines(out.text), std::vector<std::string>{"256"});
}

}  // namespace
}  // namespace vornish::pty::test
