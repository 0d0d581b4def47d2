// The output bridge between a real surface and a router inbox.
#include "serving/output_bridge.hpp"
#include "surface_support.hpp"

namespace vornish::daemon::test {
namespace {

// An attach answered before the process starts comes ahead of every batch.
TEST(OutputBridge, ForwardsAnswersAndEveryBatchInOrderAndOutlivesTheRegistrysHandle) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec("sleep 0.3; seq 1 5000"));
        auto [inbox_tx, inbox] = make_queue<ServerMsg>(ex, kRouterInbox);
        spawn_output_bridge("s_1", s.handle, std::move(inbox_tx), ex);
        SurfaceMsg attach = attach_msg();
        co_await send(s, std::move(attach));
        // Releasing our sender must not end the surface: the bridge holds one.
        s.handle.sender = Sender<SurfaceMsg>();

        std::string text;
        int batches = 0;
        int answers = 0;
        // The inbox closes when the bridge, its last sender, has ended.
        for (;;) {
            auto msg = co_await recv_within(inbox);
            if (!msg) break;
            if (auto* at = std::get_if<server_msg::Attached>(&*msg)) {
                EXPECT_EQ(batches, 0) << "answered before the start";
                EXPECT_EQ(at->id, 1u);
                EXPECT_TRUE(at->snapshot);
                ++answers;
                continue;
            }
            auto* out = std::get_if<server_msg::Output>(&*msg);
            if (!out) {
                ADD_FAILURE() << "only output and answers travel here";
                continue;
            }
            EXPECT_EQ(out->surface_id, "s_1");
            append(text, out->bytes);
            ++batches;
        }
        EXPECT_EQ(answers, 1);
        std::string expect;
        for (int i = 1; i <= 5000; ++i) expect += std::to_string(i) + "\n";
        EXPECT_EQ(without_cr(text), expect) << "every batch, in order";
        EXPECT_GE(batches, 1);
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 0) << "the child ended on its own";
    });
}

TEST(OutputBridge, EndsWhenTheInboxClosesAndSoReleasesTheSurface) {
    run([](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto s = start_surface(ex, shell_spec("echo hi; sleep 30"));
        {
            auto [inbox_tx, inbox] = make_queue<ServerMsg>(ex, kRouterInbox);
            spawn_output_bridge("s_1", s.handle, std::move(inbox_tx), ex);
        }  // the router is gone
        s.handle.sender = Sender<SurfaceMsg>();
        // The bridge fails to post "hi", ends and drops the last sender of the
        // surface's queue, which ends the surface like a kill.
        const auto code = co_await exit_code(s);
        EXPECT_EQ(code, 1);
    });
}

}  // namespace
}  // namespace vornish::daemon::test
