// EventLog, with ids that saturate instead of wrapping.
#include "model/event_log.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vornish::daemon {
namespace {

using proto::EventKind;
using proto::EventRecord;
using proto::MarkReadTarget;

// Leaves id and read at their defaults, because append assigns the id itself. Tests that need a
// particular id or a read record use with_id.
EventRecord rec(std::string surface = "s_1", EventKind kind = EventKind::Done) {
    EventRecord r;
    r.surface_id = std::move(surface);
    r.workspace_id = "w_0";
    r.workspace_name = "proj";
    r.kind = kind;
    r.ts = 1700000000000;
    return r;
}

// Builds records for a hand-made EventLogState. restore keeps the ids it finds in a snapshot,
// whereas append would replace them.
EventRecord with_id(std::uint64_t id, bool read = false) {
    EventRecord r = rec();
    r.id = id;
    r.read = read;
    return r;
}

// Keeps the order of its input, so comparing the result checks the order of the records as well as
// which ones are there.
std::vector<std::uint64_t> ids_of(const std::vector<EventRecord>& v) {
    std::vector<std::uint64_t> out;
    for (const auto& r : v) out.push_back(r.id);
    return out;
}

TEST(EventLog, FreshLogStartsAtOne) {
    EventLog log;
    EXPECT_EQ(log.next_id(), 1u);
    auto a = log.append(rec());
    EXPECT_EQ(a.id, 1u);
    EXPECT_FALSE(a.read);
    EXPECT_EQ(log.next_id(), 2u);
    // The same from a restored default snapshot.
    auto log2 = EventLog::restore(EventLogState{});
    EXPECT_EQ(log2.append(rec()).id, 1u);
    // And from the snapshot start-up uses after a load error (next id 0).
    EventLogState zero;
    zero.next_id = 0;
    // Zero is not a usable id, so restore raises a stored next id of 0 to 1.
    EXPECT_EQ(EventLog::restore(zero).append(rec()).id, 1u);
}

TEST(EventLog, AppendIgnoresGivenIdAndCopies) {
    EventLog log;
    EventRecord r = rec("s_7", EventKind::Wait);
    r.id = 999;
    r.agent_label = "claude";
    auto out = log.append(r);
    EXPECT_EQ(out.id, 1u);
    EXPECT_EQ(out.surface_id, "s_7");
    EXPECT_EQ(out.agent_label, "claude");
    EXPECT_EQ(out.kind, EventKind::Wait);
    EXPECT_EQ(log.records().back(), out);
}

TEST(EventLog, LimitDropsOldest) {
    EventLog log;
    // One append more than the default capacity of 1000: id 1 falls out and ids 2 to 1001 stay.
    for (int i = 0; i < 1001; ++i) log.append(rec());
    EXPECT_EQ(log.size(), 1000u);
    EXPECT_EQ(log.records().front().id, 2u);
    auto all = log.recent();
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front().id, 1001u);  // newest first
    EXPECT_EQ(all.back().id, 2u);
    EXPECT_EQ(log.append(rec()).id, 1002u);  // ids keep increasing
    // The log was full, so adding 1002 pushed out 2. The size stays at 1000 while the ids move on.
    EXPECT_EQ(log.records().front().id, 3u);
}

TEST(EventLog, Recent) {
    EventLog log;
    for (int i = 0; i < 5; ++i) log.append(rec());
    struct Case {
        std::optional<std::uint32_t> limit;
        std::vector<std::uint64_t> ids;
    } cases[] = {
        {std::nullopt, {5, 4, 3, 2, 1}},
        {0u, {}},
        {1u, {5}},
        {3u, {5, 4, 3}},
        {5u, {5, 4, 3, 2, 1}},
        {100u, {5, 4, 3, 2, 1}},
    };
    // No limit and a limit of 0 are different requests: the first returns the whole log, the
    // second nothing. A limit above the size, such as 100 for five records, returns what there is.
    for (const auto& c : cases)
        EXPECT_EQ(ids_of(log.recent(c.limit)), c.ids) << (c.limit ? *c.limit : -1);
}

TEST(EventLog, MarkReadTargets) {
    // mark_read changes the log, so each case gets a new one with five unread records. The numbers
    // beside the appends are the ids they receive.
    auto build = [] {
        EventLog log;
        log.append(rec("s_1"));  // 1
        log.append(rec("s_2"));  // 2
        log.append(rec("s_1"));  // 3
        log.append(rec("s_3"));  // 4
        log.append(rec("s_1"));  // 5
        return log;
    };
    struct Case {
        const char* what;
        MarkReadTarget target;
        std::vector<std::uint64_t> changed;
        std::uint32_t unread_after;
    } cases[] = {
        {"all", proto::mark::All{}, {1, 2, 3, 4, 5}, 0},
        {"surface", proto::mark::Surface{"s_1"}, {1, 3, 5}, 2},
        {"surface none", proto::mark::Surface{"s_9"}, {}, 5},
        {"ids", proto::mark::Ids{{4, 2, 42}}, {2, 4}, 3},
        {"ids empty", proto::mark::Ids{{}}, {}, 5},
        {"ids repeated", proto::mark::Ids{{3, 3}}, {3}, 4},
    };
    for (const auto& c : cases) {
        EventLog log = build();
        EXPECT_EQ(log.unread_count(), 5u);
        // The result names the records that went from unread to read, in log order and not in the
        // order asked for. Ids {4, 2, 42} give {2, 4}: 42 matches no record and is passed over,
        // which leaves 5 - 2 = 3 unread. A repeated id is reported once.
        EXPECT_EQ(log.mark_read(c.target), c.changed) << c.what;
        EXPECT_EQ(log.unread_count(), c.unread_after) << c.what;
        // Everything the target matches is read by now, so repeating the call changes nothing and
        // returns no ids.
        EXPECT_TRUE(log.mark_read(c.target).empty()) << c.what << ": second call";
    }
}

TEST(EventLog, FocusMarksSurface) {
    EventLog log;
    log.append(rec("s_1"));
    log.append(rec("s_2"));
    EXPECT_EQ(log.mark_surface_read("s_2"), std::vector<std::uint64_t>{2});
    EXPECT_TRUE(log.mark_surface_read("s_2").empty());
    EXPECT_EQ(log.unread_count(), 1u);
}

TEST(EventLog, ClearKeepsNextId) {
    EventLog log;
    log.append(rec());
    log.append(rec());
    log.clear();
    EXPECT_EQ(log.size(), 0u);
    EXPECT_EQ(log.unread_count(), 0u);
    EXPECT_TRUE(log.recent().empty());
    // Clearing drops the records but not the counter. Ids 1 and 2 were used, so the next is 3, and
    // an id from before the clear cannot come to mean a newer record.
    EXPECT_EQ(log.append(rec()).id, 3u);
}

TEST(EventLog, SnapshotAndRestore) {
    EventLog log;
    log.append(rec("s_1"));
    log.append(rec("s_2"));
    // Marking one of the two records gives the snapshot both a read and an unread one, so a lost
    // flag would show after the restore.
    log.mark_read(proto::mark::Ids{{1}});
    EventLogState s = log.snapshot();
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.next_id, 3u);
    ASSERT_EQ(s.records.size(), 2u);
    EXPECT_EQ(s.records[0].id, 1u);  // oldest first
    EXPECT_TRUE(s.records[0].read);
    EXPECT_EQ(log.size(), 2u);  // not changed

    EventLog back = EventLog::restore(s);
    // Comparing whole snapshots covers the version, the next id and the records in one step.
    EXPECT_EQ(back.snapshot(), s);
    EXPECT_EQ(back.unread_count(), 1u);
    EXPECT_EQ(back.append(rec()).id, 3u);
}

TEST(EventLogRestore, NextIdCases) {
    struct Case {
        const char* what;
        std::uint64_t next_id;
        std::vector<std::uint64_t> ids;
        std::uint64_t want;
    } cases[] = {
        {"lags behind records", 5, {7, 8, 9}, 10},
        {"ahead of records", 50, {7, 8, 9}, 50},
        {"zero and none", 0, {}, 1},
        {"none", 12, {}, 12},
        {"top id saturates",
         3,
         {std::numeric_limits<std::uint64_t>::max()},
         std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        EventLogState s;
        s.next_id = c.next_id;
        for (auto id : c.ids) s.records.push_back(with_id(id));
        // The larger of the stored next id and the highest record id plus one wins, and the result
        // is at least 1. With 5 stored and records 7 to 9 it is 10; with 50 stored it stays 50.
        // Adding one to the top id stays at the top.
        EXPECT_EQ(EventLog::restore(s).next_id(), c.want) << c.what;
    }
}

TEST(EventLogRestore, KeepsLastCapacityRecords) {
    EventLogState s;
    s.next_id = 1;
    // Even ids are read. The last 1000 of the 1200 records are 201 to 1200, of which the 500 odd
    // ones are unread. The stored next id of 1 lags behind, so 1200 + 1 is used.
    for (std::uint64_t i = 1; i <= 1200; ++i) s.records.push_back(with_id(i, i % 2 == 0));
    EventLog log = EventLog::restore(s, 1000);
    EXPECT_EQ(log.size(), 1000u);
    EXPECT_EQ(log.records().front().id, 201u);
    EXPECT_EQ(log.records().back().id, 1200u);
    EXPECT_EQ(log.unread_count(), 500u);
    EXPECT_EQ(log.next_id(), 1201u);
    EXPECT_EQ(log.capacity(), 1000u);
}

TEST(EventLog, SaturatedIdsNeverRepeat) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EventLogState s;
    // Two ids are left at this point, so the second append takes the largest one and the counter
    // has nowhere further to go.
    s.next_id = kMax - 1;
    EventLog log = EventLog::restore(s);
    EXPECT_EQ(log.append(rec()).id, kMax - 1);
    EXPECT_EQ(log.append(rec()).id, kMax);
    EXPECT_EQ(log.next_id(), kMax);  // saturated, not wrapped to 0
    std::set<std::uint64_t> seen{kMax - 1, kMax};
    // next_id still reads kMax although that id is taken, so an append can no longer simply use
    // it. The test asks just that each new id is non-zero and not among those already seen.
    for (int i = 0; i < 3; ++i) {
        auto id = log.append(rec()).id;
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(seen.insert(id).second) << id;
    }
}

}  // namespace
}  // namespace vornish::daemon
