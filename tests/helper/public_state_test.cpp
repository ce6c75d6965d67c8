#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "overlay/public_state.hpp"
#include "temp_root.hpp"

namespace {

using helper::Json;

TEST(PublicState, ReplacePersistsThroughTheTemporaryFile) {
    helper_test::TempRoot root;
    helper::PublicState state(root.path(), Json{{"version", 0}}, Json::object());
    EXPECT_FALSE(std::filesystem::exists(root / "public-state.json")) << "nothing is written at start";

    // The callback derives the next state from the previous one, so version 0 becomes 1 here.
    state.replace([](const Json& previous) {
        return Json{{"version", previous.at("version").get<int>() + 1}, {"player", "Ёж"}};
    });
    // Comparing text instead of parsed JSON pins the key order, the space after each colon and
    // comma, and the letters written as UTF-8 and not as escapes.
    EXPECT_EQ(root.read("public-state.json"), "{\"version\": 1, \"player\": \"Ёж\"}");
    EXPECT_FALSE(std::filesystem::exists(root / "public-state.tmp"));
    EXPECT_EQ(state.serialized(), "{\"version\": 1, \"player\": \"Ёж\"}");
    EXPECT_EQ(state.version(), 1);
}

TEST(PublicState, PublishActualStoresAndPersistsWithNightMode) {
    helper_test::TempRoot root;
    helper::PublicState state(root.path(), Json::object(), Json{{"nightMode", "open"}});
    // The third constructor argument supplies nightMode: its "open" replaces the incoming
    // "twilight", while the other fields pass through.
    state.publish_actual(Json{{"version", 7}, {"nightMode", "twilight"}, {"players", Json::array()}});
    const Json stored = Json::parse(root.read("public-state.json"));
    EXPECT_EQ(stored.at("nightMode"), "open");
    EXPECT_EQ(stored.at("version"), 7);
    EXPECT_EQ(state.snapshot(), stored);
}

TEST(PublicState, TheSameStateIsNotWrittenAgain) {
    const Json stopped = {{"phase", "Day"}, {"running", false}, {"remainingMs", 60000}, {"anchorMs", 1000}};
    Json running = stopped;
    running["running"] = true;
    // Takes the state by value, so the shared base objects stay unchanged between cases. For a
    // running timer, anchor plus remaining is its end.
    const auto with = [](Json state, std::int64_t anchor, std::int64_t remaining) {
        state["anchorMs"] = anchor;
        state["remainingMs"] = remaining;
        return state;
    };
    Json other_phase = stopped;
    other_phase["phase"] = "Night";
    // A stopped timer is compared by its remaining time and its anchor is ignored. A running one
    // is compared by its end: the written one ends at 1000 + 60000 = 61000, so 1500 + 59750 =
    // 61250 is still the same at 250 ms apart, and 1500 + 59800 = 61300 is not. The extreme case
    // must give an answer without signed overflow, which subtracting one remaining time from the
    // other would cause.
    const struct {
        const char* name;
        Json next;
        bool same;
    } cases[] = {
        {"a stopped timer re-anchored", with(stopped, 1500, 60000), true},
        {"a stopped timer set to another time", with(stopped, 1500, 59000), false},
        {"another phase", with(other_phase, 1000, 60000), false},
        {"a running timer with the same end", with(running, 1500, 59500), true},
        {"a running timer ending a quarter second apart", with(running, 1500, 59750), true},
        {"a running timer ending later", with(running, 1500, 59800), false},
        {"a running timer at the ends of the number range",
         with(running, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base has the same running flag as the next state, so a case differs only in what its
        // name says.
        const Json written = c.next.value("running", false) ? with(running, 1000, 60000) : stopped;
        EXPECT_EQ(helper::same_public_state(written, c.next), c.same);
    }
    // The ends are 60000 ms apart, yet with nothing remaining on either side the anchor no longer
    // matters.
    EXPECT_TRUE(helper::same_public_state(with(running, 1000, 0), with(running, 61000, 0)))
        << "a running timer that has run out, a minute later";
    EXPECT_FALSE(helper::same_public_state(with(running, 1000, 0), with(running, 1500, 5000)))
        << "the timer given time again";

    // Through PublicState: a file written once for states that are the same, again for a change.
    helper_test::TempRoot root;
    helper::PublicState state(root.path(), Json::object(), Json::object());
    int writes = 0;
    std::string stamp; // a file replaced through a temporary one has a new inode, size or time
    // An ASSERT inside this lambda leaves only the lambda, so the test goes on to the count below
    // after a failed stat.
    const auto count_write = [&] {
        struct stat status {};
        ASSERT_EQ(::stat((root / "public-state.json").c_str(), &status), 0);
        const std::string now = std::to_string(status.st_ino) + "/" + std::to_string(status.st_size) + "/" +
                                std::to_string(status.st_mtim.tv_nsec);
        if (now != stamp) {
            ++writes;
            stamp = now;
        }
    };
    // Four anchors, 1000 to 2500, describe one stopped timer: the first replaces the empty state
    // and is written, the other three are not. The change of phase afterwards makes the second
    // write.
    for (std::int64_t anchor = 1000; anchor < 3000; anchor += 500) {
        state.replace([&](const Json&) { return with(stopped, anchor, 60000); });
        count_write();
    }
    state.replace([&](const Json&) { return other_phase; });
    count_write();
    EXPECT_EQ(writes, 2);
    EXPECT_EQ(state.snapshot(), other_phase);
}

TEST(PublicState, VersionIsNullWithoutOne) {
    helper_test::TempRoot root;
    helper::PublicState state(root.path(), Json{{"player", "x"}}, Json::object());
    EXPECT_TRUE(state.version().is_null());
}

TEST(PublicState, ReadJsonObjectFile) {
    helper_test::TempRoot root;
    // An absent file is an empty optional, while a file that exists but holds no valid JSON object
    // throws, so callers can tell the two apart.
    EXPECT_FALSE(helper::read_json_object_file(root / "absent.json").has_value());
    root.write("good.json", R"({"b":1,"a":2})");
    EXPECT_EQ(helper::read_json_object_file(root / "good.json")->dump(), R"({"b":1,"a":2})");
    // Covers truncated JSON, valid JSON that is not an object, and a string with a byte that is
    // not valid UTF-8.
    for (const std::string bad : {"{", "[1]", "", "\"text\"", "{\"a\":\"\xff\"}"}) {
        root.write("bad.json", bad);
        EXPECT_THROW(helper::read_json_object_file(root / "bad.json"), std::runtime_error) << bad;
    }
}

// Fixture updates on one thread while the state route serialises and a reader opens the file: every read,
// of the state and of the file, sees one whole state, and versions never go back.
TEST(PublicState, ConcurrentUpdatesAndReadsSeeWholeStates) {
    helper_test::TempRoot root;
    helper::PublicState state(root.path(), Json{{"version", 0}}, Json::object());
    // This first write must come before the threads start: construction writes nothing, so the
    // file reader could otherwise find no file. It also takes the version from 0 to 1 and fills in
    // the players that the readers count.
    state.replace(
        [](const Json& previous) { return helper::fixture_state(previous, Json::object(), true, 1); });
    constexpr int kUpdates = 200;
    std::atomic<bool> done{false};

    std::thread writer([&] {
        for (int i = 0; i < kUpdates; ++i) {
            state.replace([i](const Json& previous) {
                return helper::fixture_state(previous, Json{{"remainingMs", i}}, true, i);
            });
        }
        done = true;
    });
    auto check_reads = [&](auto read_text) {
        std::int64_t last = 0;
        int reads = 0;
        // The second condition guarantees at least one checked read even when the writer finishes
        // before this reader is scheduled.
        while (!done || reads == 0) {
            // With exceptions off, torn text parses to a discarded value that fails the object
            // check, instead of an exception leaving the thread and ending the process.
            const Json parsed = Json::parse(read_text(), nullptr, false);
            ASSERT_TRUE(parsed.is_object());
            const std::int64_t version = parsed.at("version");
            EXPECT_GE(version, last);
            EXPECT_EQ(parsed.at("players").size(), 10u);
            last = version;
            ++reads;
        }
    };
    std::thread route_reader([&] { check_reads([&] { return state.serialized(); }); });
    std::thread file_reader([&] { check_reads([&] { return root.read("public-state.json"); }); });
    // The writer sets the flag that ends both read loops, so the readers can finish once it has.
    writer.join();
    route_reader.join();
    file_reader.join();
    // One version from the first write plus one for each of the 200 updates gives 201.
    EXPECT_EQ(Json::parse(root.read("public-state.json")).at("version"), kUpdates + 1);
}

} // namespace
