// The per-pane credit and the attach-reply gate of the output path.
#include <gtest/gtest.h>

#include "bridge/outlets.hpp"

namespace vornish::app {
namespace {

struct Sink : Channel {
    std::vector<std::string> got;  // "n" bytes for a chunk, or the marker
    bool send(Json m) override {
        got.push_back(m.is_string() ? std::to_string(m.get<std::string>().size() / 4 * 3)
                                    : m.dump());
        return true;
    }
};

// One pane with a 12-byte window, attached with request id 1.
struct Pane {
    Outlets out{12};
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    Pane() {
        out.open("s", sink);
        out.attach_sent("s", 1);
        out.reply_seen(1);
    }
    void chunk(std::size_t n) { out.output("s", std::vector<std::uint8_t>(n, 'x')); }
};

TEST(Outlets, CreditBoundsWhatIsInFlightAndBehindIsSaidOnce) {
    struct Case {
        const char* what;
        // > 0: a chunk of that size, < 0: the page reports -n processed,
        // 0: the daemon says it dropped output
        std::vector<int> steps;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"the window exactly", {6, 6}, {"6", "6"}},
        {"one byte over", {6, 6, 1, 1}, {"6", "6", R"({"behind":true})"}},
        {"reports free credit", {6, 6, -6, 6}, {"6", "6", "6"}},
        {"a report beyond what was handed frees no more",
         {3, -100, 12, 1},
         {"3", "12", R"({"behind":true})"}},
        {"behind stays behind, whatever is reported",
         {12, 1, -12, 1},
         {"12", R"({"behind":true})"}},
        {"a chunk larger than the window", {13}, {R"({"behind":true})"}},
        {"output the daemon dropped", {6, 0, 1}, {"6", R"({"behind":true})"}},
        {"a drop once behind is not said again", {13, 0}, {R"({"behind":true})"}},
    };
    for (const auto& c : cases) {
        Pane p;
        for (int s : c.steps) {
            if (s > 0)
                p.chunk(static_cast<std::size_t>(s));
            else if (s == 0)
                p.out.lost("s");
            else
                p.out.processed("s", static_cast<std::uint64_t>(-s));
        }
        EXPECT_EQ(p.sink->got, c.want) << c.what;
    }
}

TEST(Outlets, OutputWaitsForTheReplyOfTheLatestAttach) {
    Outlets out{100};
    auto first = std::make_shared<Sink>();
    auto second = std::make_shared<Sink>();
    out.open("s", first);
    out.output("s", std::vector<std::uint8_t>(3, 'a'));  // before the request: in the snapshot
    out.attach_sent("s", 7);
    out.output("s", std::vector<std::uint8_t>(3, 'a'));
    out.lost("s");  // the reply's screen holds it
    out.reply_seen(7);
    out.output("s", std::vector<std::uint8_t>(3, 'a'));
    EXPECT_EQ(first->got, (std::vector<std::string>{"3"}));

    // Attached again (after falling behind): fresh credit, and the old
    // request's late reply opens nothing.
    out.open("s", second);
    out.attach_sent("s", 8);
    out.reply_seen(7);
    out.output("s", std::vector<std::uint8_t>(3, 'b'));
    out.reply_seen(8);
    out.output("s", std::vector<std::uint8_t>(99, 'b'));
    EXPECT_EQ(second->got, (std::vector<std::string>{"99"}));
    EXPECT_EQ(first->got.size(), 1u);

    out.close("s");
    out.output("s", std::vector<std::uint8_t>(3, 'c'));
    out.reply_seen(8);
    EXPECT_EQ(second->got.size(), 1u);
}

TEST(Outlets, ChunksTravelAsBase64) {
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {{}, ""},
        {{0}, "AA=="},
        {{0xff, 0xfe}, "//4="},
        {{'a', 'b', 'c'}, "YWJj"},
        {{0x1b, '[', '3', '1', 'm', 0xe2, 0x94, 0x80}, "G1szMW3ilIA="},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(output_message(bytes), Json(text));
}

}  // namespace
}  // namespace vornish::app
