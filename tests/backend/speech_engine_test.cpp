// SpeechEngine: freshness, staleness bounds, remaining time, proposals under HOLD and new epochs, the
// ledger file, acknowledgements, and receipts sent to the simulator.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend_support.hpp"
#include "backend/backend_retry.hpp"
#include "backend/backend_transport.hpp"
#include "simulator.hpp"
#include "engine/projections.hpp"
#include "engine/speech_decisions.hpp"
#include "engine/speech_engine.hpp"
#include "temp_root.hpp"

namespace {

using namespace backend_test;
using helper::SpeechEngine;

// Both the server time in the built states and the fixture's wall clock start at this value, so
// the two clocks agree until a test moves `now`. Staleness and remaining time therefore depend
// only on the age and round trip a test passes in.
constexpr std::int64_t kServerNow = 1'800'000'000'000;

// A game state of game "g": a day with seat 7 speaking, its timer running with 900 ms left at acceptance.
Json game(std::int64_t version, std::int64_t server_age_ms = 0) {
    Json state = Json::object();
    state["gameId"] = "g";
    state["broadcastVersion"] = version;
    state["serverNowMs"] = kServerNow;
    // The age is expressed by moving the acceptance moment, not the server's clock: an age of 200
    // gives an acceptance 200 ms before `serverNowMs`, and a negative age gives one in the
    // server's future.
    state["acceptedAtMs"] = kServerNow - server_age_ms;
    state["phase"] = "DayDiscussion";
    state["rolesVisible"] = false;
    // The timer does not follow `server_age_ms`: 900 ms are left at acceptance whatever the age,
    // and the deadline stays at `kServerNow` + 900. Expected remaining times in the tests are
    // therefore worked out from `remainingAtAnchorMs` less the age, not from the deadline.
    state["timer"] =
        Json{{"running", true}, {"remainingAtAnchorMs", 900}, {"deadlineServerMs", kServerNow + 900}};
    state["speaker"] = Json{{"seatNumber", 7}, {"displayName", "Сойка"}};
    state["players"] = Json::array({Json{{"seatNumber", 7},
                                         {"snapshotPlayerId", "p7"},
                                         {"displayName", "Сойка"},
                                         {"isAlive", true},
                                         {"fouls", 1},
                                         {"isSpeaking", true},
                                         {"isNominated", false}}});
    return state;
}

// A closed night leads to the commands privacy and phase, in that order, while the day built by
// `game` leads to phase and music. Tests choose between the two builders by the commands they need
// in the ledger.
Json closed_night(std::int64_t version) {
    Json state = game(version);
    state["phase"] = "Night";
    state["nightMode"] = "closed";
    // The day's speaker and running timer have to be replaced, because the state starts as a copy
    // of the speaking day; the players stay as they were.
    state["speaker"] = nullptr;
    state["timer"] = Json{{"running", false}, {"remainingAtAnchorMs", 0}, {"deadlineServerMs", nullptr}};
    return state;
}

// One engine over a temporary folder, a recorder for what it emits, and two clocks the test sets
// by hand. The engine is declared last so that it is destroyed first: its callbacks read `now` and
// `steady` through `this` and it reports to the recorder, so those must outlive it.
struct EngineFixture {
    helper_test::TempRoot root;
    Recorder recorder;
    // Wall-clock time, used for what is written down, such as `sentAt`, `due` and the name of a
    // ledger set aside. Moving it must not affect how long a command waits for its
    // acknowledgement; that is measured with `steady`.
    std::atomic<std::int64_t> now{kServerNow};
    std::atomic<std::int64_t> steady{0}; // the monotonic clock of receipt pauses
    std::unique_ptr<SpeechEngine> engine;

    EngineFixture() { restart(); }

    // Imitates stopping and starting the helper: the folder, the recorder and both clocks carry
    // over, while everything the engine held in memory is lost. Messages recorded before the
    // restart are still there, so a test that looks only at the new run clears the recorder first.
    void restart() {
        // The old engine goes before the new one is constructed, so two engines never share the
        // ledger file. Assigning the new pointer alone would construct the second while the first
        // was still alive.
        engine.reset();
        engine = std::make_unique<SpeechEngine>(
            SpeechEngine::Context{root.path(), recorder.emit(), recorder.publish(), recorder.journal(),
                                  Json("https://backend.test"), "closed", [this] { return now.load(); },
                                  [this] { return steady.load(); }});
    }

    // Ids come in the order of proposal and cover everything since the recorder was last cleared.
    // Repeats are kept, so comparing with an exact list also proves that nothing was proposed
    // twice.
    std::vector<std::string> proposed_ids() const {
        std::vector<std::string> ids;
        for (const auto& message : recorder.messages("propose")) {
            ids.push_back(message.at("id"));
        }
        return ids;
    }

    // Parses what is on disk rather than asking the engine, so a test can tell a change that was
    // saved from one that exists only in memory. It throws if no ledger has been written yet.
    Json ledger_file() const { return Json::parse(root.read("integration-ledger.json")); }
};

TEST(SpeechEngine, StalenessBoundsAreExact) {
    struct Case {
        std::int64_t server_age_ms;
        std::int64_t roundtrip_ms;
        bool stale;
    };
    // The limits themselves are still fresh: an age from -1000 to 15000 ms and a round trip up to
    // 3000 ms. The last row stays just under both limits, and its sum of 17998 ms shows that the
    // two are checked separately and not added together.
    const std::vector<Case> cases = {
        {15000, 0, false}, {15001, 0, true}, {-1000, 0, false},    {-1001, 0, true},
        {0, 3000, false},  {0, 3001, true},  {14999, 2999, false},
    };
    for (const auto& c : cases) {
        EngineFixture f;
        // Without this the engine would still be under HOLD, where a day state proposes nothing,
        // and the fresh rows could not be told from the stale ones.
        f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
        f.engine->reconcile(game(1, c.server_age_ms), c.roundtrip_ms);
        const auto published = f.recorder.published();
        ASSERT_EQ(published.size(), 1u) << "a stale state is published too";
        EXPECT_EQ(published[0].at("stale"), c.stale) << c.server_age_ms << " / " << c.roundtrip_ms;
        EXPECT_EQ(f.recorder.messages("propose").empty(), c.stale)
            << c.server_age_ms << " / " << c.roundtrip_ms;
        // A stale state must leave no ledger entry either. A recorded command counts as known and
        // would not be proposed when a fresh copy of the same version arrives.
        EXPECT_EQ(f.engine->ledger().empty(), c.stale);
    }
}

TEST(SpeechEngine, RemainingTimeAllowsForServerAgeAndHalfTheRoundTrip) {
    struct Case {
        bool running;
        std::int64_t remaining_at_anchor;
        std::int64_t server_age_ms;
        std::int64_t roundtrip_ms;
        std::int64_t expected;
    };
    // Running time is the anchor less the age and half the round trip, in whole milliseconds: 900
    // - 200 - 50 = 650, where half of 101 is 50 and half of 1 is 0. A negative age counts as zero,
    // so -500 with a round trip of 100 gives 850. The result stops at zero (300 - 400), and a
    // stopped timer is returned unchanged.
    const std::vector<Case> cases = {
        {true, 900, 200, 101, 650}, {false, 900, 200, 101, 900}, {false, 900, 14000, 2900, 900},
        {true, 900, -500, 0, 900},  {true, 900, -500, 100, 850}, {true, 300, 400, 0, 0},
        {true, 900, 0, 1, 900},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::remaining_ms(c.running, c.remaining_at_anchor, static_cast<double>(c.server_age_ms),
                                       c.roundtrip_ms),
                  c.expected)
            << c.running << " " << c.remaining_at_anchor << " " << c.server_age_ms << " " << c.roundtrip_ms;
    }
    // The same through a whole state: the published overlay state.
    EngineFixture f;
    // No authority has been given here: publishing the overlay state does not depend on it, only
    // proposing does.
    f.engine->reconcile(game(1, 200), 101);
    const Json published = f.recorder.published().at(0);
    EXPECT_EQ(published.at("remainingMs"), 650);
    EXPECT_EQ(published.at("player"), "7. Сойка");
    EXPECT_EQ(published.at("gameId"), "g");
    EXPECT_EQ(published.at("version"), 1);
    EXPECT_EQ(published.at("anchorMs"), kServerNow);
    EXPECT_EQ(published.at("synthetic"), false);
    EXPECT_EQ(published.at("players").at(0).at("fouls"), 1);
    EXPECT_EQ(published.at("design").at("accent"), "#80edc3");
}

TEST(SpeechEngine, OlderStatesAreIgnoredAndEqualOnesProcessedAgain) {
    struct Step {
        std::int64_t version;
        Json presentation; // null: absent
        bool published;
    };
    // Each row runs after the ones before it.
    const std::vector<Step> steps = {
        {5, 2, true}, {4, 9, false},       {5, 1, false},      {5, 2, true},
        {5, 3, true}, {5, nullptr, false}, {6, nullptr, true},
    };
    EngineFixture f;
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    // The version is compared first and the revision only within the same version: 4 is dropped
    // despite its revision 9, and 5 with revision 1 is dropped after 5 with revision 2. An absent
    // revision ranks below a known one, so the sixth row is ignored after revision 3, while
    // version 6 is accepted without any.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Json state = game(steps[i].version);
        if (!steps[i].presentation.is_null()) {
            state["presentationRevision"] = steps[i].presentation;
        }
        // The recorder accumulates over all rows, so a row is judged by whether the count grew and
        // not by whether anything was published at all.
        const auto before = f.recorder.published().size();
        f.engine->reconcile(state, 0);
        EXPECT_EQ(f.recorder.published().size() > before, steps[i].published) << "row " << i;
    }
    // Versions 5 and 6 were proposed once each: phase and music per version, never twice.
    EXPECT_EQ(f.proposed_ids(),
              (std::vector<std::string>{"g:5:0:phase", "g:5:0:music", "g:6:0:phase", "g:6:0:music"}));
}

TEST(SpeechEngine, HoldProposesOnlyPrivacyAndNewEpochsProposeAgain) {
    EngineFixture f;
    f.engine->reconcile(closed_night(3), 0); // before any authority: epoch -1, HOLD
    // The same state a second time proposes nothing, because the first pass put the privacy
    // command in the ledger under its id of game, version, epoch and kind.
    f.engine->reconcile(closed_night(3), 0);
    EXPECT_EQ(f.proposed_ids(), std::vector<std::string>{"g:3:-1:privacy"});
    EXPECT_FALSE(f.engine->ledger().contains("g:3:-1:phase")) << "a skipped intent is not recorded";

    // The epoch is part of the command id, so under epoch 1 the unchanged version 3 yields ids the
    // ledger has not seen. Privacy is proposed again although epoch -1 already had it, and phase
    // goes out for the first time now that HOLD is off.
    f.engine->authority(Json{{"type", "authority"}, {"epoch", 1}, {"hold", false}});
    f.engine->reconcile(closed_night(3), 0);
    EXPECT_EQ(f.proposed_ids(), (std::vector<std::string>{"g:3:-1:privacy", "g:3:1:privacy", "g:3:1:phase"}));

    f.engine->authority(Json{{"epoch", 2}, {"hold", true}});
    f.engine->reconcile(game(4), 0); // a day under HOLD: nothing at all
    EXPECT_EQ(f.proposed_ids().size(), 3u);

    const auto proposals = f.recorder.messages("propose");
    // Index 2 is `g:3:1:phase`, the last of the three proposals; the first two are the privacy
    // commands of epochs -1 and 1.
    const Json& phase = proposals.at(2);
    EXPECT_EQ(phase.at("epoch"), 1);
    EXPECT_EQ(phase.at("due"), kServerNow);
    // A proposal is due at once by the wall clock and lapses two seconds later.
    EXPECT_EQ(phase.at("expires"), kServerNow + 2000);
    EXPECT_EQ(phase.at("action"), "phase");
    EXPECT_EQ(phase.at("night"), true);
    EXPECT_EQ(phase.at("mode"), "closed");
    // Messages keep the order in which their keys were inserted, and `type` comes first.
    EXPECT_EQ(phase.begin().key(), "type");
    const auto intents = f.recorder.records("backend-state-intent");
    // One journal record for each proposal. The phase command skipped under HOLD leaves no record,
    // just as it leaves no ledger entry.
    ASSERT_EQ(intents.size(), 3u);
    EXPECT_EQ(intents[2].at("commandId"), "g:3:1:phase");
    EXPECT_EQ(intents[2].at("version"), 3);
}

// The ledger cannot be written (a full disk; here a folder stands where the file must go): the command is
// neither proposed nor kept, every state tries again, and once a write succeeds it is proposed once.
TEST(SpeechEngine, ACommandIsProposedOnlyOnceItsLedgerEntryIsOnDisk) {
    EngineFixture f;
    f.engine->authority(Json{{"epoch", 1}, {"hold", false}});
    const auto ledger = f.root.path() / "integration-ledger.json";
    // The ledger is saved by renaming a temporary file over it, and a file cannot replace a
    // directory by rename. Unlike removing write permission, this also fails when the tests run as
    // root.
    ASSERT_TRUE(std::filesystem::create_directory(ledger));
    // The second round is the point: had the first failure left its entry in memory, the command
    // would count as known, and the second pass would skip it without throwing.
    for (int cycle = 0; cycle < 2; ++cycle) {
        EXPECT_THROW(f.engine->reconcile(closed_night(3), 0), helper::LedgerWriteError);
    }
    EXPECT_TRUE(f.proposed_ids().empty());
    EXPECT_TRUE(f.engine->ledger().empty()) << "nothing to report as \"unknown\" later";

    std::filesystem::remove(ledger);
    // The version seen during the failures is accepted again because equal versions are processed,
    // so the commands are not lost with the failed writes.
    EXPECT_TRUE(f.engine->reconcile(closed_night(3), 0));
    f.engine->reconcile(closed_night(3), 0);
    EXPECT_EQ(f.proposed_ids(), (std::vector<std::string>{"g:3:1:privacy", "g:3:1:phase"}));
    EXPECT_EQ(f.ledger_file().size(), 2u);
}

TEST(SpeechEngine, AcknowledgementsSettleOnlyPendingEntries) {
    struct Case {
        std::string name;
        Json ack;
        std::string id; // the entry looked at afterwards
        std::string status;
        Json actual;
    };
    // A failed command is settled as "unknown", with the same status as one that was never
    // answered. The last row acknowledges an id that is not in the ledger: the existing music
    // entry must stay pending, and no entry may be created for the stranger.
    const std::vector<Case> cases = {
        {"success",
         Json{{"id", "g:1:0:music"}, {"success", true}, {"actual", 0.25}, {"effects", Json::object()}},
         "g:1:0:music", "applied", 0.25},
        {"failure", Json{{"id", "g:1:0:music"}, {"success", false}, {"actual", nullptr}}, "g:1:0:music",
         "unknown", nullptr},
        {"unknown id", Json{{"id", "g:9:0:music"}, {"success", true}, {"actual", 1}}, "g:1:0:music",
         "pending", nullptr},
    };
    for (const auto& c : cases) {
        EngineFixture f;
        f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
        f.engine->reconcile(game(1), 0);
        f.engine->acknowledge(c.ack);
        const Json entry = f.engine->ledger().at(c.id);
        EXPECT_EQ(entry.at("status"), c.status) << c.name;
        EXPECT_EQ(entry.at("actual"), c.actual) << c.name;
        // The whole entry is compared, so the file must match memory after each acknowledgement,
        // including the row in which nothing changed.
        EXPECT_EQ(f.ledger_file().at(c.id), entry) << c.name << ": the file follows";
        EXPECT_FALSE(f.ledger_file().contains("g:9:0:music"));
    }
    // A second acknowledgement of a settled entry changes nothing.
    EngineFixture f;
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    f.engine->reconcile(game(1), 0);
    // Neither acknowledgement carries `effects`; the entry then holds an empty object. The second
    // one contradicts the first in both status and volume, so any overwriting would show.
    f.engine->acknowledge(Json{{"id", "g:1:0:phase"}, {"success", true}, {"actual", 0.5}});
    f.engine->acknowledge(Json{{"id", "g:1:0:phase"}, {"success", false}, {"actual", 0.1}});
    EXPECT_EQ(f.engine->ledger().at("g:1:0:phase").at("status"), "applied");
    EXPECT_EQ(f.engine->ledger().at("g:1:0:phase").at("actual"), 0.5);
    EXPECT_EQ(f.engine->ledger().at("g:1:0:phase").at("effects"), Json::object());
}

TEST(SpeechEngine, LedgerFileIsEscapedAndPendingEntriesOfAnEarlierRunBecomeUnknown) {
    EngineFixture f;
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    Json state = game(1);
    state["gameId"] = "игра";
    f.engine->reconcile(state, 0);
    const std::string text = f.root.read("integration-ledger.json");
    EXPECT_EQ(text.find("игра"), std::string::npos) << text;
    EXPECT_NE(text.find("\\u0438"), std::string::npos) << text;
    // The temporary file has been renamed into place, so nothing of it remains after a successful
    // save.
    EXPECT_FALSE(std::filesystem::exists(f.root / "integration-ledger.tmp"));
    const Json entry = f.ledger_file().at("игра:1:0:phase");
    EXPECT_EQ(entry, (Json{{"gameId", "игра"},
                           {"version", 1},
                           {"status", "pending"},
                           {"actual", nullptr},
                           {"sentAt", kServerNow}}));

    // Whoever was waiting for the acknowledgement is gone with the old engine, so a pending entry
    // cannot stay pending. It becomes "unknown" on loading, before any state arrives.
    f.restart();
    EXPECT_EQ(f.engine->ledger().at("игра:1:0:phase").at("status"), "unknown");
    EXPECT_EQ(f.engine->ledger().at("игра:1:0:music").at("status"), "unknown");
    // Known commands are not proposed again by the new run.
    f.recorder.clear();
    // The epoch must be 0 again: a new epoch would give new ids, and the commands would rightly be
    // proposed once more.
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    f.engine->reconcile(state, 0);
    EXPECT_TRUE(f.recorder.messages("propose").empty());
}

TEST(SpeechEngine, AnUnreadableLedgerIsKeptAsideAndTheEngineStartsEmpty) {
    // Each content fails in its own way; the last is well-formed JSON, a hundred arrays nested in
    // one another, but like the second it is not an object.
    const std::vector<std::string> contents = {
        "{\"g:1:0:phase\": {\"status\": \"pend", // cut short
        "[1, 2]",                                // not an object
        "\xff\xfe{}",                            // not UTF-8
        std::string(100, '[') + std::string(100, ']'),
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        EngineFixture f;
        f.engine.reset();
        f.root.write("integration-ledger.json", content);
        // The clock is moved so that the expected file name can come only from the time of this
        // load, not from the time the fixture was first built.
        f.now = kServerNow + 5;
        f.restart();
        EXPECT_TRUE(f.engine->ledger().empty());
        const auto aside = f.recorder.records("ledger-set-aside");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].at("file"), helper::set_aside_name(kServerNow + 5));
        EXPECT_FALSE(aside[0].at("reason").get<std::string>().empty());
        EXPECT_EQ(f.root.read(helper::set_aside_name(kServerNow + 5)), content) << "kept byte for byte";
        // The damaged file is moved, not copied. Its old name has to be free, or the next start
        // would find the same content again.
        EXPECT_FALSE(std::filesystem::exists(f.root / "integration-ledger.json"));

        // The engine works on: its first command starts a new ledger.
        f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
        f.engine->reconcile(game(1), 0);
        EXPECT_TRUE(f.ledger_file().contains("g:1:0:phase"));
    }
}

TEST(SpeechEngine, InvalidateRepublishesTheLastStateAsStale) {
    EngineFixture f;
    f.engine->invalidate();
    EXPECT_TRUE(f.recorder.published().empty()) << "nothing published yet, nothing to invalidate";
    f.engine->reconcile(game(1), 0);
    f.engine->invalidate();
    const auto published = f.recorder.published();
    ASSERT_EQ(published.size(), 2u);
    // Whole states are compared: only the stale flag may differ, so the remaining time and its
    // anchor are repeated as first published and not worked out afresh.
    Json expected = published[0];
    expected["stale"] = true;
    EXPECT_EQ(published[1], expected);
}

TEST(SpeechEngine, MissingFieldsFailTheStateButKeepItsVersion) {
    EngineFixture f;
    Json broken = game(7);
    broken.erase("serverNowMs");
    EXPECT_THROW(f.engine->reconcile(broken, 0), helper::ContractError);
    EXPECT_TRUE(f.recorder.published().empty());
    // Version 6 is complete and would be published by itself. It is dropped as older, which shows
    // that the version is taken over before the fields are read and is not rolled back when
    // reading them throws.
    f.engine->reconcile(game(6), 0);
    EXPECT_TRUE(f.recorder.published().empty()) << "version 7 was accepted before the state failed";
}

TEST(SpeechEngine, OnlyTheLatestSettledEntriesAreKeptAndUnsettledOnesNeverGo) {
    EngineFixture f;
    // A ledger after a long night: unsent entries first, then 600 settled ones (received or set aside),
    // then one still waiting for its acknowledgement.
    Json stored = Json::object();
    // Entries with neither `received` nor `refused` still have a receipt to send, whatever their
    // status. They stand first in the ledger, so trimming simply from the front would lose them.
    for (int i = 0; i < 3; ++i) {
        stored["old:" + std::to_string(i) + ":0:phase"] = Json{
            {"gameId", "old"}, {"version", i}, {"status", "unknown"}, {"actual", nullptr}, {"sentAt", 1}};
    }
    for (int i = 0; i < 600; ++i) {
        Json entry = {{"gameId", "g"}, {"version", i}, {"status", "applied"}, {"actual", 1}, {"sentAt", 1}};
        // Every tenth entry is refused and the rest are received, 60 and 540 of them. Both marks
        // must count as settled, otherwise the number kept at the end would be wrong.
        if (i % 10 == 0) {
            entry["refused"] = 409;
        } else {
            entry["received"] = true;
        }
        stored["g:" + std::to_string(i) + ":0:phase"] = entry;
    }
    stored["g:600:0:music"] =
        Json{{"gameId", "g"}, {"version", 600}, {"status", "pending"}, {"actual", nullptr}, {"sentAt", 1}};
    f.root.write_json("integration-ledger.json", stored);
    // The fixture's first engine started in an empty folder; only a new one loads the ledger just
    // written.
    f.restart();

    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    // Trimming happens when the ledger is saved, so a state with new commands is needed to set it
    // off.
    f.engine->reconcile(game(601), 0); // new entries: the ledger is saved
    const Json ledger = f.ledger_file();
    int settled = 0;
    for (const auto& [id, entry] : ledger.items()) {
        // What counts as settled is the fate of the receipt, not the `status` field: an applied
        // command without either mark is still unsettled.
        settled += entry.value("received", false) == true || entry.contains("refused") ? 1 : 0;
    }
    EXPECT_EQ(settled, static_cast<int>(SpeechEngine::kKeptSettled));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(ledger.contains("old:" + std::to_string(i) + ":0:phase"))
            << "an unsent receipt was dropped";
    }
    EXPECT_TRUE(ledger.contains("g:600:0:music"));
    // Entries 88 to 599 make up the 512 that are kept, so 87 is the last one to go.
    EXPECT_FALSE(ledger.contains("g:87:0:phase")) << "the oldest settled entries go first";
    EXPECT_TRUE(ledger.contains("g:88:0:phase"));
    EXPECT_TRUE(ledger.contains("g:599:0:phase"));
    EXPECT_TRUE(ledger.contains("g:601:0:phase"));
    EXPECT_EQ(ledger.begin().key(), "old:0:0:phase") << "the order of the entries is kept";
}

// A stale state is processed (published, marked stale) but proposes nothing, and says why: the integration
// client counts only a fresh one as contact and names the cause when it asks for HOLD.
TEST(SpeechEngine, ReconcileSaysWhetherTheStateWasFreshAndWhyNot) {
    using helper::Staleness;
    struct Case {
        std::int64_t server_age_ms;
        std::int64_t roundtrip_ms;
        Staleness staleness;
    };
    const std::vector<Case> cases = {
        {0, 0, Staleness::fresh},
        {-5000, 0, Staleness::clock_off},
        {20000, 0, Staleness::late},
        {0, 3001, Staleness::link_slow},
    };
    for (const auto& c : cases) {
        EngineFixture f;
        f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
        const helper::Reconciled outcome = f.engine->reconcile(game(5, c.server_age_ms), c.roundtrip_ms);
        EXPECT_TRUE(outcome.processed);
        EXPECT_EQ(outcome.staleness, c.staleness) << c.server_age_ms << " / " << c.roundtrip_ms;
        EXPECT_EQ(outcome.fresh(), c.staleness == Staleness::fresh);
        EXPECT_EQ(f.recorder.messages("propose").empty(), !outcome.fresh());
        // An older state is not processed at all.
        const helper::Reconciled older = f.engine->reconcile(game(4), 0);
        EXPECT_FALSE(older.processed);
        EXPECT_FALSE(older.fresh());
    }
}

// A state grows old without going stale once it was read fresh: by this run, or, after a restart, by an
// earlier run that proposed from it (its version is in the ledger). A state read for the first time that
// the game service accepted long before its answer is late, and so is a new version after a fresh one.
TEST(SpeechEngine, AStateFollowedOnceStaysFreshAsItAgesAcrossARestart) {
    using helper::Staleness;
    EngineFixture f;
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    EXPECT_TRUE(f.engine->reconcile(game(5, 100), 0).fresh());
    EXPECT_TRUE(f.engine->reconcile(game(5, 40000), 0).fresh()) << "unchanged, 40 s old";
    EXPECT_EQ(f.engine->reconcile(game(6, 40000), 0).staleness, Staleness::late) << "a new version, late";
    EXPECT_EQ(f.recorder.published().back().at("stale"), true);

    // The helper restarts in the middle of version 5, whose commands are in its ledger.
    f.restart();
    f.engine->authority(Json{{"epoch", 1}, {"hold", false}});
    const helper::Reconciled again = f.engine->reconcile(game(5, 60000), 0);
    EXPECT_TRUE(again.fresh()) << "followed before the restart";
    EXPECT_EQ(f.recorder.published().back().at("stale"), false);
    EXPECT_EQ(f.proposed_ids().back(), "g:5:1:music") << "proposed again under the new epoch";

    // A run whose first state was never followed by any run: late.
    EngineFixture other;
    other.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    EXPECT_EQ(other.engine->reconcile(game(9, 60000), 0).staleness, Staleness::late);
    EXPECT_TRUE(other.recorder.messages("propose").empty());
}

// The number of times integration-ledger.json is replaced while `action` runs (each write renames its
// temporary file over it).
int ledger_writes(const std::filesystem::path& root, const std::function<void()>& action) {
    // The kernel queues the events while the action runs, and they are read afterwards.
    // Non-blocking mode ends the loop: once the queue is empty, `read` returns -1 instead of
    // waiting for further events.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The folder is watched, not the file, because each save puts a new file under the same name.
    // `IN_MOVED_TO` reports the name a rename ends at, so a write counts once, when it becomes
    // visible.
    if (watch < 0 || ::inotify_add_watch(watch, root.c_str(), IN_MOVED_TO) < 0) {
        ADD_FAILURE() << "inotify";
        return -1;
    }
    action();
    int writes = 0;
    // The buffer is read through `inotify_event` pointers and therefore needs that type's
    // alignment, which a plain char array does not promise.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        // One read can return several events of different lengths. Each is a fixed header followed
        // by `len` bytes of name, padded with zero bytes, so the step is the sum of both; building
        // a string from `name` stops at the first zero.
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            writes += event->len > 0 && std::string(event->name) == "integration-ledger.json" ? 1 : 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    return writes;
}

// Commands that were never acknowledged are settled as "unknown" together, in one write of the ledger,
// however many they are.
TEST(SpeechEngine, OverdueCommandsAreSettledInOneWrite) {
    EngineFixture f;
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    for (int version = 1; version <= 3; ++version) {
        f.engine->reconcile(closed_night(version), 0); // privacy and phase each
    }
    ASSERT_EQ(f.proposed_ids().size(), 6u);
    // The commands were proposed at steady time 0. The limit itself still counts as in time, so
    // one millisecond more is needed to make all six overdue at once.
    f.steady = helper::kAcknowledgementTimeoutMs + 1;
    MemoryStore store;
    helper::BackendTransport offline("http://127.0.0.1:9", "device-a", store); // no token: nothing is sent
    // Overdue entries are settled at the start of a receipt round, even if nothing can be sent in
    // it. Six separate saves would show here as six renames.
    const int writes = ledger_writes(f.root.path(), [&] { f.engine->send_receipts(offline); });
    EXPECT_EQ(writes, 1);
    const Json ledger = f.ledger_file();
    for (const auto& [id, entry] : ledger.items()) {
        EXPECT_EQ(entry.at("status"), "unknown") << id;
    }
}

// While receipts fail for hours the entries still to report pile up: beyond the latest kKeptUnreported the
// oldest are given up, each with a journal record that keeps what the receipt would have said.
TEST(SpeechEngine, EntriesStillToReportBeyondTheBoundAreGivenUpOldestFirst) {
    EngineFixture f;
    Json stored = Json::object();
    for (int i = 0; i < 600; ++i) {
        stored["g:" + std::to_string(i) + ":0:phase"] =
            Json{{"gameId", "g"}, {"version", i}, {"status", "applied"}, {"actual", 1}, {"sentAt", 1}};
    }
    // This entry raises the number still to report to 601. It is the newest of them and must
    // survive the cut.
    stored["g:600:0:music"] = // pending at the last stop: "unknown" now, and still to report
        Json{{"gameId", "g"}, {"version", 600}, {"status", "pending"}, {"actual", nullptr}, {"sentAt", 1}};
    f.root.write_json("integration-ledger.json", stored);
    f.restart();

    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    f.engine->reconcile(game(601), 0); // two new pending entries: the ledger is saved
    // Of the entries still to report, `g:89` to `g:599` remain, which is 511, and the music entry
    // of version 600 makes 512. The two new commands of version 601 are pending and do not count
    // towards the bound.
    const Json ledger = f.ledger_file();
    EXPECT_EQ(helper::unreported_commands(ledger).size(), SpeechEngine::kKeptUnreported);
    EXPECT_EQ(helper::pending_commands(ledger).size(), 2u) << "pending entries are never given up";
    const auto given_up = f.recorder.records("ledger-receipt-given-up");
    ASSERT_EQ(given_up.size(), 89u); // 601 to report, 512 kept
    EXPECT_EQ(given_up.front(), (Json{{"event", "ledger-receipt-given-up"},
                                      {"commandId", "g:0:0:phase"},
                                      {"gameId", "g"},
                                      {"version", 0},
                                      {"status", "applied"}}));
    EXPECT_EQ(given_up.back().at("commandId"), "g:88:0:phase");
    EXPECT_FALSE(ledger.contains("g:88:0:phase"));
    EXPECT_TRUE(ledger.contains("g:89:0:phase"));
    EXPECT_EQ(ledger.at("g:600:0:music").at("status"), "unknown");
    EXPECT_EQ(ledger.begin().key(), "g:89:0:phase") << "the order of the entries is kept";

    // Within the bound, nothing more is given up.
    f.engine->reconcile(game(602), 0);
    EXPECT_EQ(f.recorder.records("ledger-receipt-given-up").size(), 89u);
}

// A state of more players than the overlay shows is published with the first ones, and journalled once for
// each number of players in a row (the same state is polled every half second).
TEST(SpeechEngine, PlayersBeyondTheOverlaysAreCutAndJournalledOnce) {
    EngineFixture f;
    // Every player is a copy of seat 7 from the base state; only the seat number and the player id
    // are made distinct.
    auto with_players = [](std::int64_t version, int count) {
        Json state = game(version);
        Json players = Json::array();
        for (int seat = 1; seat <= count; ++seat) {
            Json player = state.at("players").at(0);
            player["seatNumber"] = seat;
            player["snapshotPlayerId"] = "p" + std::to_string(seat);
            players.push_back(player);
        }
        state["players"] = players;
        return state;
    };
    // Each pair is the number of players and the total of journal records after that poll. The
    // second 40 repeats the count and adds nothing; 10 fits and adds nothing but breaks the run,
    // so the next 40 is recorded again; 32 is exactly the limit and nothing is cut.
    const std::vector<std::pair<int, int>> polls = {{40, 1}, {40, 1}, {41, 2}, {10, 2}, {40, 3}, {32, 3}};
    std::int64_t version = 1;
    for (const auto& [count, records] : polls) {
        // Each poll has a new version, so the repeated 40 is kept quiet by its player count and
        // not because the state was already known.
        f.engine->reconcile(with_players(version++, count), 0);
        EXPECT_EQ(f.recorder.published().back().at("players").size(),
                  std::min<std::size_t>(static_cast<std::size_t>(count), helper::kMaxOverlayPlayers))
            << count;
        EXPECT_EQ(f.recorder.records("overlay-players-cut").size(), static_cast<std::size_t>(records))
            << count;
    }
    EXPECT_EQ(f.recorder.records("overlay-players-cut")[1],
              (Json{{"event", "overlay-players-cut"}, {"gameId", "g"}, {"players", 41}, {"kept", 32}}));
}

// Adds a real exchange of receipts to the engine: a running simulator that knows the games "g" and
// "h", and a transport that finds the device's token in the memory store.
struct ReceiptFixture : EngineFixture {
    simulator::BackendSimulator backend{[] {
        simulator::Options options;
        options.paused = true;
        options.game_id = "g";
        options.more_game_ids = {"h"};
        return options;
    }()};
    MemoryStore store;
    std::unique_ptr<helper::BackendTransport> transport;

    // Order matters: the backend is started first, and its token is stored under the same device
    // id the transport is given. The transport is a pointer because it can be made only once the
    // backend's address is there.
    ReceiptFixture() {
        backend.start();
        store.save_token("device-a", backend.issue_token());
        transport = std::make_unique<helper::BackendTransport>(backend.url(), "device-a", store);
    }

    // Lists what the backend accepted, in order of arrival. Refused posts do not appear, so tests
    // that need to see attempts use `request_counts` instead.
    std::vector<std::string> received_ids() const {
        std::vector<std::string> ids;
        for (const auto& receipt : backend.receipts()) {
            ids.push_back(receipt.at("commandId"));
        }
        return ids;
    }
};

// Receipts take the share of a cycle they are given: no more than its count, none once its time has
// passed, and the rest in their order at the next cycle.
TEST(SpeechEngine, ReceiptsTakeOnlyTheirShareOfACycleAndKeepTheirOrder) {
    ReceiptFixture f;
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    f.engine->reconcile(closed_night(1), 0); // privacy, phase
    f.engine->reconcile(game(2), 0);         // phase, music
    for (const char* id : {"g:1:0:privacy", "g:1:0:phase", "g:2:0:phase", "g:2:0:music"}) {
        f.engine->acknowledge(
            Json{{"id", id}, {"success", false}, {"actual", 1}, {"effects", Json::object()}});
    }
    f.steady = 100;
    f.engine->send_receipts(*f.transport, helper::ReceiptBudget{2, 1000});
    EXPECT_EQ(f.received_ids(), (std::vector<std::string>{"g:1:0:privacy", "g:1:0:phase"}));
    f.engine->send_receipts(*f.transport, helper::ReceiptBudget{8, 100});
    EXPECT_EQ(f.received_ids().size(), 2u) << "a receipt started after the cycle's time";
    f.engine->send_receipts(*f.transport, helper::ReceiptBudget{8, 1000});
    EXPECT_EQ(f.received_ids(),
              (std::vector<std::string>{"g:1:0:privacy", "g:1:0:phase", "g:2:0:phase", "g:2:0:music"}));
}

TEST(SpeechEngine, ReceiptsGoOutInLedgerOrderAndAFailureRetriesFromThere) {
    ReceiptFixture f;
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    f.engine->reconcile(closed_night(1), 0); // privacy, phase
    f.engine->reconcile(game(2), 0);         // phase, music
    // A receipt does not pass this on as it stands: the audio source's `name` is left out, and
    // `grayscale`, which is not given here, arrives as false.
    const Json effects = {
        {"audio", Json::array({Json{{"uuid", "u1"}, {"name", "Mic"}, {"muted", true}, {"volume", 1}}})},
        {"filterPresent", true},
        {"cover", true},
        {"success", true}};
    f.engine->acknowledge(
        Json{{"id", "g:1:0:privacy"}, {"success", true}, {"actual", 1}, {"effects", effects}});
    f.engine->acknowledge(
        Json{{"id", "g:1:0:phase"}, {"success", false}, {"actual", 1}, {"effects", effects}});
    f.engine->acknowledge(
        Json{{"id", "g:2:0:music"}, {"success", true}, {"actual", 0.25}, {"effects", Json::object()}});

    simulator::Fault refuse;
    refuse.route = "receipts";
    refuse.status = 500;
    // The fault covers a single request. That no receipt arrives at all in this round proves that
    // the engine stopped after the first failure, since a second post would have succeeded.
    refuse.count = 1;
    f.backend.add_fault(refuse);
    f.engine->send_receipts(*f.transport);
    EXPECT_TRUE(f.received_ids().empty());
    EXPECT_TRUE(f.recorder.records("backend-receipt-confirmed").empty());
    const auto failed = f.recorder.records("backend-unavailable");
    ASSERT_EQ(failed.size(), 1u) << "the first failure pauses the game's receipts";
    EXPECT_EQ(failed[0].at("status"), 500);
    EXPECT_EQ(failed[0].at("request"), "receipts");
    EXPECT_EQ(failed[0].at("retryInMs"), 1000);

    // Within the pause nothing is sent; after it, the same receipts in the same order. g:2:0:phase is
    // still pending and not yet overdue: it waits.
    f.steady = 999;
    f.engine->send_receipts(*f.transport);
    EXPECT_TRUE(f.received_ids().empty());
    // The pause runs on the steady clock from the failure at 0 and is over at exactly 1000, the
    // `retryInMs` that was journalled.
    f.steady = 1000;
    f.engine->send_receipts(*f.transport);
    EXPECT_EQ(f.received_ids(), (std::vector<std::string>{"g:1:0:privacy", "g:1:0:phase", "g:2:0:music"}));
    const Json receipts = f.backend.receipts();
    EXPECT_EQ(receipts[0].at("status"), "applied");
    EXPECT_EQ(receipts[0].at("broadcastVersion"), 1);
    EXPECT_EQ(receipts[0].at("effects").at("audio"),
              Json::array({Json{{"uuid", "u1"}, {"muted", true}, {"volume", 1}}}));
    EXPECT_EQ(receipts[0].at("effects").at("grayscale"), false);
    EXPECT_EQ(receipts[1].at("status"), "unknown");
    // An empty `effects` object in the acknowledgement is sent as null, while the volume is still
    // reported.
    EXPECT_EQ(receipts[2].at("effects"), nullptr);
    EXPECT_EQ(receipts[2].at("actualVolume"), 0.25);
    EXPECT_EQ(f.ledger_file().at("g:1:0:privacy").at("received"), true);
    const auto confirmed = f.recorder.records("backend-receipt-confirmed");
    ASSERT_EQ(confirmed.size(), 3u);
    EXPECT_EQ(confirmed[1].at("commandId"), "g:1:0:phase");
    EXPECT_EQ(confirmed[1].at("status"), "unknown");

    // Each receipt is reported once.
    f.engine->send_receipts(*f.transport);
    EXPECT_EQ(f.received_ids().size(), 3u);
}

TEST(SpeechEngine, UnacknowledgedCommandsBecomeUnknownAfterThreeSeconds) {
    ReceiptFixture f;
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    f.engine->reconcile(closed_night(1), 0);
    // At exactly three seconds the commands are still waiting, and pending commands have no
    // receipt to send.
    f.steady = 3000;
    f.engine->send_receipts(*f.transport);
    EXPECT_EQ(f.engine->ledger().at("g:1:0:phase").at("status"), "pending");
    EXPECT_TRUE(f.received_ids().empty());

    f.steady = 3001;
    f.engine->send_receipts(*f.transport);
    EXPECT_EQ(f.engine->ledger().at("g:1:0:phase").at("status"), "unknown");
    // The round that settles the entries as "unknown" also sends their receipts; no second call is
    // needed.
    EXPECT_EQ(f.received_ids(), (std::vector<std::string>{"g:1:0:privacy", "g:1:0:phase"}));
    EXPECT_EQ(f.backend.receipts()[0].at("effects"), nullptr);
    EXPECT_EQ(f.backend.receipts()[0].at("actualVolume"), nullptr);
    // A late acknowledgement changes nothing.
    f.engine->acknowledge(Json{{"id", "g:1:0:phase"}, {"success", true}, {"actual", 1}});
    EXPECT_EQ(f.engine->ledger().at("g:1:0:phase").at("status"), "unknown");
}

TEST(SpeechEngine, AWallClockStepNeitherGivesUpNorKeepsACommandWaiting) {
    // Forward, a wait measured by the wall clock would end far too early; backward by an hour, it
    // would last an hour too long. With the first step a command 100 ms old would seem to be 10100
    // ms old.
    for (const std::int64_t step : {10'000, -10'000, -3'600'000}) {
        SCOPED_TRACE(step);
        ReceiptFixture f;
        f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
        f.engine->reconcile(closed_night(1), 0);
        EXPECT_EQ(f.engine->ledger().at("g:1:0:phase").at("sentAt"), kServerNow)
            << "written in wall-clock time";

        // The wall clock steps between the proposal and its acknowledgement, which arrives in time.
        f.now = kServerNow + step;
        f.steady = 100;
        // The receipt round runs after the step and before the acknowledgement, so a command
        // wrongly taken for overdue would already be "unknown" and the acknowledgement would come
        // too late.
        f.engine->send_receipts(*f.transport);
        f.engine->acknowledge(Json{{"id", "g:1:0:phase"}, {"success", true}, {"actual", 1}});
        EXPECT_EQ(f.engine->ledger().at("g:1:0:phase").at("status"), "applied");

        // The one never acknowledged is given up three seconds after it was proposed, not a step later.
        f.steady = 3000;
        f.engine->send_receipts(*f.transport);
        EXPECT_EQ(f.engine->ledger().at("g:1:0:privacy").at("status"), "pending");
        f.steady = 3001;
        f.engine->send_receipts(*f.transport);
        EXPECT_EQ(f.engine->ledger().at("g:1:0:privacy").at("status"), "unknown");
        // Phase arrives before privacy although it stands behind it in the ledger. It was sent in
        // the round at 3000, since a pending entry is passed over and does not hold up later ones
        // as a failed post does.
        EXPECT_EQ(f.received_ids(), (std::vector<std::string>{"g:1:0:phase", "g:1:0:privacy"}));
    }
}

Json game_of(std::string game_id, Json state) {
    state["gameId"] = std::move(game_id);
    return state;
}

// Acknowledges every proposal still in the recorder, including ones settled earlier. A test can
// call it again after more states, because a second acknowledgement of a settled entry has no
// effect.
void acknowledge_all(SpeechEngine& engine, const Recorder& recorder) {
    for (const auto& proposal : recorder.messages("propose")) {
        engine.acknowledge(
            Json{{"id", proposal.at("id")}, {"success", true}, {"actual", 1}, {"effects", nullptr}});
    }
}

TEST(SpeechEngine, AReceiptRefusedForGoodIsSetAsideAndTheOthersGoOn) {
    struct Case {
        int status;
        // True if the answer will not change by asking again, so the entry is given up. The false
        // rows concern authorisation, timeouts, rate limits or the server's own state, and may
        // succeed later.
        bool final;
    };
    const std::vector<Case> cases = {{400, true},  {404, true},  {409, true},  {422, true},  {401, false},
                                     {403, false}, {408, false}, {429, false}, {500, false}, {503, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ReceiptFixture f;
        f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
        f.engine->reconcile(closed_night(1), 0); // g:1:0:privacy, then g:1:0:phase
        acknowledge_all(*f.engine, f.recorder);
        simulator::Fault fault;
        fault.route = "receipts";
        fault.status = c.status;
        // Only the first receipt meets the fault. What happens to the phase receipt behind it then
        // shows whether the engine went on or stopped.
        fault.command_id = "g:1:0:privacy";
        f.backend.add_fault(fault);

        f.engine->send_receipts(*f.transport);
        if (c.final) {
            EXPECT_EQ(f.received_ids(), std::vector<std::string>{"g:1:0:phase"});
            EXPECT_EQ(f.ledger_file().at("g:1:0:privacy").at("refused"), c.status);
            const auto refused = f.recorder.records("backend-receipt-refused");
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].at("commandId"), "g:1:0:privacy");
            EXPECT_EQ(refused[0].at("status"), c.status);
            // Set aside for good: never posted again.
            const int posted = f.backend.request_counts()["receipts"];
            f.steady = 3'600'000;
            f.engine->send_receipts(*f.transport);
            EXPECT_EQ(f.backend.request_counts()["receipts"], posted);
        } else {
            EXPECT_TRUE(f.received_ids().empty()) << "a later receipt of the game waits for the earlier one";
            EXPECT_FALSE(f.ledger_file().at("g:1:0:privacy").contains("refused"));
            const auto failed = f.recorder.records("backend-unavailable");
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].at("status"), c.status);
            EXPECT_TRUE(f.recorder.records("backend-receipt-refused").empty());
            // The fault is lifted by hand, and the steady clock moves to the end of the first
            // pause; both receipts then go out in ledger order.
            f.backend.clear_faults();
            f.steady = 1000;
            f.engine->send_receipts(*f.transport);
            EXPECT_EQ(f.received_ids(), (std::vector<std::string>{"g:1:0:privacy", "g:1:0:phase"}));
        }
    }
}

TEST(SpeechEngine, RefusalsByTheServiceItselfDoNotBlockTheReceiptsBehindThem) {
    ReceiptFixture f;
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    // A command of a game the backend no longer knows (left from an earlier game), one of a game this
    // device is not paired with, and two of the device's own game.
    f.engine->reconcile(game_of("earlier-game", closed_night(1)), 0);
    f.engine->reconcile(game_of("h", closed_night(2)), 0);
    f.engine->reconcile(closed_night(3), 0);
    acknowledge_all(*f.engine, f.recorder);
    f.engine->send_receipts(*f.transport);

    EXPECT_EQ(f.received_ids(), (std::vector<std::string>{"g:3:0:privacy", "g:3:0:phase"}));
    const Json ledger = f.ledger_file();
    EXPECT_EQ(ledger.at("earlier-game:1:0:privacy").at("refused"), 404);
    EXPECT_EQ(ledger.at("earlier-game:1:0:phase").at("refused"), 404);
    // Another game's token is an authorisation matter: tried again later, never set aside.
    EXPECT_FALSE(ledger.at("h:2:0:privacy").contains("refused"));
    EXPECT_FALSE(ledger.at("h:2:0:privacy").contains("received"));
    EXPECT_EQ(f.recorder.records("backend-receipt-refused").size(), 2u);

    // A receipt the service already has (the helper stopped before it noted the answer) is a 409: set
    // aside like the others, and the next receipt goes on.
    Json file = f.ledger_file();
    // Takes back the note that the receipt was confirmed. To the restarted engine the entry looks
    // unreported and is posted again, while the simulator still has the first copy.
    file["g:3:0:privacy"].erase("received");
    f.root.write("integration-ledger.json", file.dump());
    f.restart();
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    // A new version supplies fresh receipts behind the duplicate, so the test can see whether the
    // 409 lets them through.
    f.engine->reconcile(closed_night(4), 0);
    acknowledge_all(*f.engine, f.recorder);
    f.steady = 3'600'000;
    f.engine->send_receipts(*f.transport);
    EXPECT_EQ(f.ledger_file().at("g:3:0:privacy").at("refused"), 409);
    const auto received = f.received_ids();
    EXPECT_EQ(std::count(received.begin(), received.end(), "g:4:0:phase"), 1);
    // The duplicate was refused and not stored a second time, so the receipt is still there
    // exactly once.
    EXPECT_EQ(std::count(received.begin(), received.end(), "g:3:0:privacy"), 1);
}

TEST(SpeechEngine, ReceiptPausesGrowAndFollowRetryAfter) {
    // The pause doubles with each failure from the base of 1000: the second gives 2000, the sixth
    // 32000, and the seventh would be 64000 but is held at 60000. The thousandth checks that so
    // many doublings end at the cap instead of overflowing. A given Retry-After of 5000 replaces
    // the 1000 of the first failure.
    EXPECT_EQ(helper::retry_delay_ms(1, std::nullopt, 1000, 60000), 1000);
    EXPECT_EQ(helper::retry_delay_ms(2, std::nullopt, 1000, 60000), 2000);
    EXPECT_EQ(helper::retry_delay_ms(6, std::nullopt, 1000, 60000), 32000);
    EXPECT_EQ(helper::retry_delay_ms(7, std::nullopt, 1000, 60000), 60000);
    EXPECT_EQ(helper::retry_delay_ms(1000, std::nullopt, 1000, 60000), 60000);
    EXPECT_EQ(helper::retry_delay_ms(1, std::int64_t{5000}, 1000, 60000), 5000);

    ReceiptFixture f;
    f.engine->authority(Json{{"epoch", 0}, {"hold", false}});
    f.engine->reconcile(closed_night(1), 0);
    acknowledge_all(*f.engine, f.recorder);
    simulator::Fault busy;
    busy.route = "receipts";
    busy.status = 429;
    // Given in seconds, as in the HTTP header, and expected in the journal as 7000 ms, in place of
    // the 1000 ms a first failure would otherwise bring.
    busy.retry_after_s = 7;
    busy.count = 1;
    f.backend.add_fault(busy);
    f.engine->send_receipts(*f.transport);
    EXPECT_EQ(f.recorder.records("backend-unavailable").at(0).at("retryInMs"), 7000);
    f.steady = 6999;
    f.engine->send_receipts(*f.transport);
    EXPECT_TRUE(f.received_ids().empty());
    f.steady = 7000;
    f.engine->send_receipts(*f.transport);
    EXPECT_EQ(f.received_ids().size(), 2u);
}

} // namespace
