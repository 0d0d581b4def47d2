// The state and event files: loading by the record rules, moving damaged
// and unreadable files aside, atomic saves in the pretty form.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "store/json_store.hpp"
#include "vornish/test/files.hpp"
#include "vornish/test/temp_dir.hpp"

namespace vornish::daemon {
namespace {

namespace fs = std::filesystem;

using vornish::test::read_file;

// GoogleTest builds a new fixture object for each test, so every test works in its own temporary
// folder and sees only the files it made itself.
class Stores : public ::testing::Test {
protected:
    // Directory iteration has no fixed order, so the names are sorted to let tests compare them
    // with a literal list. Only the top level is listed, folders included.
    std::vector<fs::path> listing() const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The one "<stem>.corrupt-<digits>" entry, or empty.
    fs::path aside(const std::string& stem) const {
        fs::path found;
        for (auto& e : fs::directory_iterator(dir_)) {
            std::string n = e.path().filename().string();
            std::string pre = stem + ".corrupt-";
            // For the stem "state" the prefix is "state.corrupt-". A name such as
            // "state.corrupt-17" passes; the bare prefix fails the size test, and
            // "state.corrupt-1x" fails because a character other than a digit is found after the
            // prefix.
            if (n.rfind(pre, 0) == 0 && n.size() > pre.size() &&
                n.find_first_not_of("0123456789", pre.size()) == std::string::npos) {
                EXPECT_TRUE(found.empty()) << "two files moved aside";
                found = e.path();
            }
        }
        return found;
    }
    // Binary mode keeps the bytes as given, and an existing file is replaced. The stream is a
    // temporary that closes at the end of the statement, so a load that follows sees the complete
    // text.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

    vornish::test::TempDir tmp_{"vornish-store"};
    // Members are initialised in the order they are declared, so this must stay below tmp_, whose
    // path it reads.
    fs::path dir_ = tmp_.path();
};

// Loading a file that does not exist counts as success, and the folder must still be empty
// afterwards: only a save creates files.
TEST_F(Stores, MissingFileGivesDefaultAndCreatesNothing) {
    JsonStateStore state(dir_ / "state.json");
    JsonEventStore events(dir_ / "events.json");
    auto s = state.load();
    auto e = events.load();
    ASSERT_TRUE(s);
    ASSERT_TRUE(e);
    EXPECT_EQ(*s, PersistState{});
    EXPECT_EQ(*e, EventLogState{});
    EXPECT_TRUE(listing().empty());
}

// A state file with one workspace split at `ratio`.
std::string state_split_at(std::string_view ratio) {
    PersistState s;
    proto::Workspace w;
    w.id = "w_1";
    w.path = "/p";
    w.name = "p";
    // Both ratios are exact in binary, so the first one is written as plain "0.25", the text
    // searched for below.
    w.layout =
        proto::LayoutNode::split(proto::Orient::H, {0.25f, 0.75f},
                                 {proto::LayoutNode::leaf("s_1"), proto::LayoutNode::leaf("s_2")});
    s.workspaces.push_back(w);
    std::string text = proto::to_pretty(s);
    // The number is swapped in the text because a value such as 1e39 does not fit in a float and
    // could not be set on the struct. The 4 is the length of "0.25"; if that text were not found,
    // replace would throw.
    text.replace(text.find("0.25"), 4, ratio);
    return text;
}

// Damage is not reported as a failure: the load succeeds with the default state, the original name
// becomes free, and the moved file still holds the same bytes.
TEST_F(Stores, DamagedFilesMovedAsideWithTheirBytes) {
    struct Case {
        const char* what;
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", "state.json", ""},
        {"truncated", "state.json", "{\n  \"version\": 1,\n  \"groups\": ["},
        {"text after the object", "state.json", "{\"version\":1} {}"},
        {"no version", "state.json", "{\"groups\":[]}"},
        {"duplicate key", "state.json", "{\"version\":1,\"version\":1}"},
        {"event file without next_id", "events.json", "{\"version\":1,\"records\":[]}"},
        {"records of the wrong type", "events.json",
         "{\"version\":1,\"next_id\":3,\"records\":{}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write(c.name, c.text);
        std::string stem = fs::path(c.name).stem().string();
        // The name is a C string, so it is wrapped in std::string to compare characters and not
        // pointers.
        if (std::string(c.name) == "state.json") {
            auto r = JsonStateStore(dir_ / c.name).load();
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, PersistState{});
        } else {
            auto r = JsonEventStore(dir_ / c.name).load();
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, EventLogState{});
        }
        EXPECT_FALSE(fs::exists(dir_ / c.name));
        fs::path moved = aside(stem);
        ASSERT_FALSE(moved.empty());
        EXPECT_EQ(read_file(moved), c.text);
        // Later cases reuse the same file name, and aside() expects a single match, so the moved
        // file is removed before the next round.
        fs::remove(moved);
    }
}

TEST_F(Stores, ReadableVariantsLoad) {
    // Leading blanks, a final newline, an unknown key, a different key order, absent lists and
    // another version number are all accepted.
    write("state.json", "  {\"other\": [1], \"version\": 9}\n");
    auto s = JsonStateStore(dir_ / "state.json").load();
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->groups.empty() && s->workspaces.empty());
    // The largest float, and beyond it: that loads as the largest float, which
    // saves as a number again (an infinity would be saved as null).
    for (const char* ratio : {"3.4028235e38", "1e39"}) {
        SCOPED_TRACE(ratio);
        write("state.json", state_split_at(ratio));
        s = JsonStateStore(dir_ / "state.json").load();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->workspaces.size(), 1u);
        EXPECT_EQ(s->workspaces[0].layout->as_split()->ratios[0],
                  std::numeric_limits<float>::max());
        // The limited value must also survive a save and a second load unchanged.
        auto again = proto::from_text<PersistState>(proto::to_pretty(*s));
        ASSERT_TRUE(again) << again.error;
        EXPECT_EQ(*again, *s);
    }
    write("events.json", "{\"next_id\": 5, \"version\": 1, \"extra\": null}");
    auto e = JsonEventStore(dir_ / "events.json").load();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->next_id, 5u);
    EXPECT_TRUE(e->records.empty());
    // The exact listing shows that no load above moved a file aside.
    EXPECT_EQ(listing(), (std::vector<fs::path>{"events.json", "state.json"}));  // untouched
}

TEST_F(Stores, UnreadableFileMovedAsideWithError) {
    // A folder where the file is expected: its status reads, its bytes do not.
    fs::create_directories(dir_ / "state.json" / "keep");
    auto r = JsonStateStore(dir_ / "state.json").load();
    // Here the load reports failure, unlike for damaged text, although the entry is moved aside in
    // both cases.
    EXPECT_FALSE(r);
    fs::path moved = aside("state");
    ASSERT_FALSE(moved.empty());
    EXPECT_TRUE(fs::is_directory(moved / "keep"));
    // The next save makes a fresh file and leaves the moved folder alone.
    ASSERT_TRUE(JsonStateStore(dir_ / "state.json").save(PersistState{}));
    EXPECT_TRUE(fs::is_regular_file(dir_ / "state.json"));
    EXPECT_TRUE(fs::is_directory(moved / "keep"));
}

TEST_F(Stores, SaveWritesPrettyFileAtomically) {
    // Neither "gone" nor ".vornish" exists yet, so the save has to create both levels.
    fs::path data = dir_ / "gone" / ".vornish";  // deleted while running: made again
    JsonStateStore state(data / "state.json");
    PersistState s;
    s.groups.push_back(proto::Group{"g_0", "work", "blue", 0});
    ASSERT_TRUE(state.save(s));
    EXPECT_EQ(read_file(data / "state.json"),
              "{\n  \"version\": 1,\n  \"groups\": [\n    {\n      \"id\": \"g_0\",\n"
              "      \"name\": \"work\",\n      \"color\": \"blue\",\n      \"order\": 0\n"
              "    }\n  ],\n  \"workspaces\": []\n}");
    // The temporary name is the target's name plus ".tmp", and nothing may remain under it after a
    // successful save.
    EXPECT_FALSE(fs::exists(data / "state.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((data / "state.json").c_str(), &st), 0);
    // The wider mask also covers the set-id and sticky bits, so the mode must be 0600 and nothing
    // more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto back = state.load();
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);

    JsonEventStore events(data / "events.json");
    EventLogState e;
    e.next_id = 8;
    ASSERT_TRUE(events.save(e));
    EXPECT_EQ(read_file(data / "events.json"),
              "{\n  \"version\": 1,\n  \"next_id\": 8,\n  \"records\": []\n}");
    EXPECT_FALSE(fs::exists(data / "events.json.tmp"));
}

TEST_F(Stores, FailedSaveKeepsOldFile) {
    JsonStateStore state(dir_ / "state.json");
    PersistState s;
    s.groups.push_back(proto::Group{"g_0", "a", "red", 0});
    ASSERT_TRUE(state.save(s));
    std::string before = read_file(dir_ / "state.json");
    // A folder where the temporary file goes makes the write fail.
    fs::create_directory(dir_ / "state.json.tmp");
    // This state has no groups and so differs from the saved one; had the failed save touched the
    // file, the byte comparison below would show it.
    PersistState t;
    EXPECT_FALSE(state.save(t));
    EXPECT_EQ(read_file(dir_ / "state.json"), before);
    // With the obstacle gone the same store object saves again, so one failure does not leave it
    // unusable.
    fs::remove(dir_ / "state.json.tmp");
    EXPECT_TRUE(state.save(t));
    EXPECT_EQ(*state.load(), t);
}

}  // namespace
}  // namespace vornish::daemon
