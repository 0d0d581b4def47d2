#include "serving/outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornish::daemon {
namespace {

// Items by name: "A1" is surface A's first output, "r1" an answer, "e1" an
// event that is not output.
proto::Envelope item(const std::string& name) {
    if (name[0] == 'r') return proto::Res::success(std::stoull(name.substr(1)), {});
    if (name[0] == 'e') return proto::Evt{proto::evt::Exit{"x", std::stoi(name.substr(1))}};
    return proto::Evt{proto::evt::Output{std::string(1, name[0]),
                                         std::vector<std::uint8_t>(name.begin() + 1, name.end())}};
}

std::string name_of(const proto::Envelope& env) {
    if (const auto* res = std::get_if<proto::Res>(&env)) return "r" + std::to_string(res->id);
    const auto& evt = std::get<proto::Evt>(env);
    if (const auto* exit = std::get_if<proto::evt::Exit>(&evt))
        return "e" + std::to_string(exit->code);
    const auto& out = std::get<proto::evt::Output>(evt);
    return out.surface_id + std::string(out.bytes.begin(), out.bytes.end());
}

TEST(Outbox, SurfacesTakeTurnsAndNothingPassesAnswersOrEvents) {
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    };
    const std::vector<Case> cases = {
        // One surface, or anything but output: the order it came in.
        {{"A1", "A2", "A3"}, {"A1", "A2", "A3"}},
        {{"r1", "e2", "r3"}, {"r1", "e2", "r3"}},
        // A flood and a second pane's echo: the echo goes second.
        {{"A1", "A2", "A3", "A4", "B1"}, {"A1", "B1", "A2", "A3", "A4"}},
        {{"A1", "A2", "B1", "B2", "A3"}, {"A1", "B1", "A2", "B2", "A3"}},
        {{"A1", "A2", "B1", "C1", "A3"}, {"A1", "B1", "A2", "C1", "A3"}},
        // An answer or event is a barrier both ways.
        {{"A1", "A2", "r1", "B1"}, {"A1", "A2", "r1", "B1"}},
        {{"A1", "A2", "e7", "B1", "A3"}, {"A1", "A2", "e7", "B1", "A3"}},
        {{"r1", "A1", "A2", "B1"}, {"r1", "A1", "B1", "A2"}},
    };
    for (const auto& c : cases) {
        Outbox box;
        for (const auto& n : c.in) box.push(item(n));
        std::vector<std::string> got;
        while (auto env = box.pop()) got.push_back(name_of(*env));
        EXPECT_EQ(got, c.out) << ::testing::PrintToString(c.in);
    }
}

// Turns carry over between items taken out one by one, as the writer does.
TEST(Outbox, TurnsHoldAcrossPushes) {
    Outbox box;
    box.push(item("A1"));
    EXPECT_EQ(name_of(*box.pop()), "A1");
    box.push(item("A2"));
    box.push(item("B1"));
    EXPECT_EQ(name_of(*box.pop()), "B1");
    EXPECT_EQ(name_of(*box.pop()), "A2");
    EXPECT_FALSE(box.pop());
}

}  // namespace
}  // namespace vornish::daemon
