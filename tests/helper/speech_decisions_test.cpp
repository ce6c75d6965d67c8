// The speech engine's decisions without the engine: which states count, the published state, the commands
// proposed under each authority, how acknowledgements settle entries, which entries are overdue, still to
// report or old enough to drop, the receipt an entry reports and what a receipt's answer leads to.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contract_error_of.hpp"
#include "engine/projections.hpp"
#include "engine/speech_decisions.hpp"

namespace {

using helper::Json;
using helper::ReceiptAttempt;
using helper::ReceiptOutcome;
using helper_test::contract_error_of;

using Ids = std::vector<std::string>;

// A fixed time in place of the real clock, so ages and deadlines in the cases come out exact.
constexpr std::int64_t kNow = 1'800'000'000'000;

// A state of game "g" at `version`, by day or by night, with seat 3 speaking on a running timer.
Json state(std::int64_t version, const char* phase = "DayDiscussion") {
    Json out = Json::object();
    out["gameId"] = "g";
    out["broadcastVersion"] = version;
    out["serverNowMs"] = kNow;
    out["acceptedAtMs"] = kNow;
    out["phase"] = phase;
    // The deadline is the anchor time plus the remaining 5000 ms, so both descriptions of the
    // timer agree.
    out["timer"] = Json{{"running", true}, {"remainingAtAnchorMs", 5000}, {"deadlineServerMs", kNow + 5000}};
    out["speaker"] = Json{{"seatNumber", 3}, {"displayName", "Грач"}};
    out["players"] = Json::array();
    return out;
}

// A ledger entry as it stands once proposed, with the given status. Tests that care about age pass
// their own send time.
Json entry(const char* status, std::int64_t sent_at = kNow) {
    return Json{
        {"gameId", "g"}, {"version", 1}, {"status", status}, {"actual", nullptr}, {"sentAt", sent_at}};
}

// Works on a copy and marks it as a receipt the backend has taken, which makes the entry settled.
Json received(Json entry) {
    entry["received"] = true;
    return entry;
}

// The reason is either an HTTP status number or a text such as "invalid_effects"; the presence of
// the field is what settles the entry.
Json refused(Json entry, Json why) {
    entry["refused"] = std::move(why);
    return entry;
}

TEST(SpeechDecisions, AuthorityTakesOnlyAnIntegerEpochAndTheBooleanTrue) {
    struct Case {
        Json message;
        std::int64_t epoch;
        bool hold;
    };
    // Nothing is converted: 4.5 and "4" both give epoch -1, and 1 or "true" do not count as a
    // hold. A missing field reads like one of the wrong type.
    const std::vector<Case> cases = {
        {Json{{"epoch", 4}, {"hold", false}}, 4, false},
        {Json{{"epoch", 4}, {"hold", true}}, 4, true},
        {Json{{"epoch", 4.5}, {"hold", 1}}, -1, false},
        {Json{{"epoch", "4"}, {"hold", "true"}}, -1, false},
        {Json::object(), -1, false},
    };
    for (const auto& c : cases) {
        const helper::Authority authority = helper::read_authority(c.message);
        EXPECT_EQ(authority.epoch, c.epoch) << c.message.dump();
        EXPECT_EQ(authority.hold, c.hold) << c.message.dump();
    }
    // The default is the opposite of what an empty message gives: no message at all means hold, a
    // message without a valid hold means none.
    EXPECT_TRUE(helper::Authority{}.hold) << "until the plug-in speaks, the engine holds";
}

TEST(SpeechDecisions, StatesOlderThanTheLastAreIgnored) {
    struct Case {
        helper::StateOrder state;
        helper::StateOrder last;
        bool older;
    };
    // The version decides first and the presentation revision only breaks ties: 6.0 after 5.9 is
    // newer, 4.9 after 5.0 is older. An equal pair is not older, so the same state may be taken
    // again, and a first state of 0.0 passes against the default order.
    const std::vector<Case> cases = {
        {{5, 2}, {5, 2}, false}, {{5, 3}, {5, 2}, false}, {{6, 0}, {5, 9}, false},
        {{5, 1}, {5, 2}, true},  {{4, 9}, {5, 0}, true},  {{0, 0}, {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::is_older(c.state, c.last), c.older)
            << c.state.version << "." << c.state.presentation << " after " << c.last.version << "."
            << c.last.presentation;
    }

    Json with_revision = state(7);
    with_revision["presentationRevision"] = 3;
    EXPECT_EQ(helper::read_state_order(with_revision).presentation, 3);
    EXPECT_EQ(helper::read_state_order(state(7)).version, 7);
    EXPECT_EQ(helper::read_state_order(state(7)).presentation, 0) << "an absent revision counts as 0";
    Json without_version = state(7);
    without_version.erase("broadcastVersion");
    // Unlike the revision, the version has no default: its absence is a contract error that names
    // the field.
    EXPECT_EQ(contract_error_of([&] { helper::read_state_order(without_version); }),
              "missing_field broadcastVersion");
}

TEST(SpeechDecisions, PublicationNamesTheSpeakerAndTellsStaleness) {
    // Fetched in 100 ms, with 5000 ms on the running timer when the backend accepted the state.
    struct Case {
        Json speaker;
        std::int64_t server_age_ms;
        std::string player;
        bool stale;
        std::int64_t remaining_ms;
    };
    const std::vector<Case> cases = {
        {Json{{"seatNumber", 3}, {"displayName", "Грач"}}, 0, "3. Грач", false, 4950},
        {Json{{"seatNumber", "3"}, {"displayName", 12}}, 4000, "3. 12", false, 950},
        {nullptr, 15001, "Ожидание речи", true, 0},
        {Json::object(), -1001, "Ожидание речи", true, 4950},
    };
    for (const auto& c : cases) {
        Json s = state(2);
        s["speaker"] = c.speaker;
        s["acceptedAtMs"] = kNow - c.server_age_ms;
        const helper::Publication published =
            helper::publication(helper::read_game_state(s), 100, kNow + 7, Json("https://backend.test"));
        EXPECT_EQ(published.stale, c.stale) << c.server_age_ms;
        EXPECT_EQ(published.state.at("stale"), c.stale) << c.server_age_ms;
        EXPECT_EQ(published.state.at("player"), c.player) << c.server_age_ms;
        EXPECT_EQ(published.state.at("remainingMs"), c.remaining_ms) << c.server_age_ms;
        EXPECT_EQ(published.state.at("anchorMs"), kNow + 7);
    }
}

TEST(SpeechDecisions, CommandsFollowTheAuthorityAndSkipWhatTheLedgerHas) {
    struct Case {
        std::string name;
        Json state;
        helper::Authority authority;
        Json ledger;
        Ids ids;
    };
    const std::vector<Case> cases = {
        {"day", state(1), {0, false}, Json::object(), {"g:1:0:phase", "g:1:0:music"}},
        {"closed night", state(1, "Night"), {2, false}, Json::object(), {"g:1:2:privacy", "g:1:2:phase"}},
        {"HOLD by night: privacy alone", state(1, "Night"), {2, true}, Json::object(), {"g:1:2:privacy"}},
        {"HOLD by day: nothing", state(1), {2, true}, Json::object(), {}},
        {"already in the ledger, in any state",
         state(1),
         {0, false},
         Json{{"g:1:0:phase", received(entry("applied"))}},
         {"g:1:0:music"}},
        {"another epoch is another command",
         state(1),
         {1, false},
         Json{{"g:1:0:phase", entry("pending")}, {"g:1:0:music", entry("pending")}},
         {"g:1:1:phase", "g:1:1:music"}},
    };
    for (const auto& c : cases) {
        const auto commands = helper::commands_to_propose(helper::read_game_state(c.state), c.authority,
                                                          c.ledger, "closed", kNow);
        Ids ids;
        for (const auto& command : commands) {
            ids.push_back(command.id);
            EXPECT_EQ(command.proposal.at("id"), command.id) << c.name;
            EXPECT_EQ(command.proposal.at("epoch"), c.authority.epoch) << c.name;
        }
        EXPECT_EQ(ids, c.ids) << c.name;
    }

    // The new entry and the proposal in full, fields in their order.
    const Json night = state(9, "Night");
    const auto commands = helper::commands_to_propose(helper::read_game_state(night), {3, false},
                                                      Json::object(), "closed", kNow);
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(
        commands[1].entry,
        (Json{
            {"gameId", "g"}, {"version", 9}, {"status", "pending"}, {"actual", nullptr}, {"sentAt", kNow}}));
    EXPECT_EQ(commands[1].proposal, (Json{{"type", "propose"},
                                          {"epoch", 3},
                                          {"due", kNow},
                                          {"expires", kNow + helper::kProposalLifetimeMs},
                                          {"id", "g:9:3:phase"},
                                          {"action", "phase"},
                                          {"night", true},
                                          {"mode", "closed"}}));
}

TEST(SpeechDecisions, AcknowledgementsSettleOnlyPendingEntries) {
    // The ledger holds one pending entry, one already settled and one that is not an object, so
    // each way to be passed over has something to hit.
    const Json ledger = {{"p", entry("pending")}, {"a", entry("applied")}, {"odd", 7}};
    struct Case {
        Json message;
        std::optional<Json> entry; // what the acknowledged entry becomes, if anything
    };
    // The full success: a boolean true gives "applied", a numeric actual value is kept and the
    // effects object is copied in.
    Json applied = entry("applied");
    applied["actual"] = 0.5;
    applied["effects"] = Json{{"cover", true}};
    // What is expected whenever success is not the boolean true: the command's result is unknown,
    // and effects become an empty object instead of staying absent.
    Json unknown = entry("unknown");
    unknown["effects"] = Json::object();
    // The second case has every field of the wrong type: success 1 is not true, the text "0.5"
    // leaves actual null, and null effects become an empty object. A message with just an id ends
    // the same way. Settled, malformed and missing entries, and an id that is absent or not text,
    // produce no update, so a late or repeated acknowledgement cannot change a result.
    const std::vector<Case> cases = {
        {Json{{"id", "p"}, {"success", true}, {"actual", 0.5}, {"effects", {{"cover", true}}}},
         std::make_optional(applied)},
        {Json{{"id", "p"}, {"success", 1}, {"actual", "0.5"}, {"effects", nullptr}},
         std::make_optional(unknown)},
        {Json{{"id", "p"}}, std::make_optional(unknown)},
        {Json{{"id", "a"}, {"success", true}}, std::nullopt},
        {Json{{"id", "odd"}, {"success", true}}, std::nullopt},
        {Json{{"id", "missing"}, {"success", true}}, std::nullopt},
        {Json{{"id", 1}, {"success", true}}, std::nullopt},
        {Json{{"success", true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto update = helper::acknowledged(ledger, c.message);
        // Must hold before the entry is dereferenced below, because both optionals are read there.
        ASSERT_EQ(update.has_value(), c.entry.has_value()) << c.message.dump();
        if (update) {
            EXPECT_EQ(update->id, c.message.at("id"));
            EXPECT_EQ(update->entry, *c.entry) << c.message.dump();
        }
    }
}

TEST(SpeechDecisions, PendingOverdueAndUnreportedEntries) {
    Json no_sent_at = entry("pending");
    no_sent_at.erase("sentAt");
    // The ledger keeps insertion order, and the expected lists below rely on it. The names
    // describe each entry's role, and one entry is not an object and must be skipped by all three
    // functions.
    const Json ledger = {
        {"fresh", entry("pending", kNow - helper::kAcknowledgementTimeoutMs)},
        {"overdue", entry("pending", kNow - helper::kAcknowledgementTimeoutMs - 1)},
        {"never sent", no_sent_at},
        {"applied", entry("applied")},
        {"given up", entry("unknown")},
        {"received", received(entry("applied"))},
        {"received false",
         [] {
             Json e = entry("unknown");
             // An explicit false counts as not received, so this entry is still to report: the
             // value is tested, not just the presence of the field.
             e["received"] = false;
             return e;
         }()},
        {"refused", refused(entry("applied"), 409)},
        {"not an object", "pending"},
    };
    // Pending is decided by status alone, so neither age nor a missing send time matters here.
    EXPECT_EQ(helper::pending_commands(ledger), (Ids{"fresh", "overdue", "never sent"}));
    // Overdue by the monotonic time each was proposed at, whatever their wall-clock "sentAt" says; one this
    // run did not propose ("never sent") cannot be acknowledged any more.
    const std::map<std::string, std::int64_t> sent = {
        {"fresh", 5000 - helper::kAcknowledgementTimeoutMs},
        {"overdue", 5000 - helper::kAcknowledgementTimeoutMs - 1},
        {"applied", 0},
    };
    // The limit itself is still in time: "fresh" has waited exactly the timeout and stays,
    // "overdue" has waited 1 ms more. An entry with no time in the map is overdue at once, or it
    // would stay pending for good.
    EXPECT_EQ(helper::overdue_commands(ledger, sent, 5000), (Ids{"overdue", "never sent"}));
    // To be reported, an entry must have a result, applied or unknown, and be neither received nor
    // refused.
    EXPECT_EQ(helper::unreported_commands(ledger), (Ids{"applied", "given up", "received false"}));
}

// A stale state says why: a state not seen fresh before that the game service accepted more than 15 s
// before its answer came late; an acceptance time more than 1 s ahead of the answer means the service's
// clocks disagree; an answer that took longer than 3 s came over a slow link. A state that was fresh once
// and has not changed grows old without going stale (the service may stamp a state once, when it accepts
// it), but its clocks and its link are judged all the same. Late or clock beats slow.
TEST(SpeechDecisions, StalenessTellsALateStateTheServicesClocksAndASlowLinkApart) {
    using helper::Staleness;
    struct Case {
        double server_age_ms;
        std::int64_t roundtrip_ms;
        bool seen_fresh;
        Staleness expected;
    };
    const std::vector<Case> cases = {
        {0, 0, false, Staleness::fresh},
        {15000, 3000, false, Staleness::fresh},
        {-1000, 0, false, Staleness::fresh},
        {15001, 0, false, Staleness::late},
        {-1001, 0, false, Staleness::clock_off},
        {-5000, 100, false, Staleness::clock_off},
        {0, 3001, false, Staleness::link_slow},
        {-1000, 3300, false, Staleness::link_slow},
        {20000, 3300, false, Staleness::late},
        {std::nan(""), 0, false, Staleness::clock_off},
        // unchanged since it was fresh
        {15001, 0, true, Staleness::fresh},
        {3600000, 0, true, Staleness::fresh},
        {20000, 3001, true, Staleness::link_slow},
        {-1001, 0, true, Staleness::clock_off},
        {std::nan(""), 0, true, Staleness::clock_off},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::staleness(c.server_age_ms, c.roundtrip_ms, c.seen_fresh), c.expected)
            << c.server_age_ms << " / " << c.roundtrip_ms << " / " << c.seen_fresh;
        EXPECT_EQ(helper::is_stale(c.server_age_ms, c.roundtrip_ms, c.seen_fresh),
                  c.expected != Staleness::fresh);
    }
    // The publication carries it.
    Json s = state(2);
    s["acceptedAtMs"] = kNow + 5000;
    const auto published = helper::publication(helper::read_game_state(s), 0, kNow, nullptr);
    EXPECT_EQ(published.staleness, Staleness::clock_off);
    EXPECT_TRUE(published.stale);
}

// Entries still to report beyond the kept ones are given up oldest first; pending and settled entries are
// not theirs to count.
TEST(SpeechDecisions, OnlyTheOldestUnreportedEntriesBeyondTheKeptAreGivenUp) {
    // Four entries count here: u1, a1, u2 and a2. All have the same send time, so oldest means
    // first in the ledger.
    const Json ledger = {
        {"u1", entry("unknown")},
        {"r1", received(entry("applied"))},
        {"a1", entry("applied")},
        {"p1", entry("pending")},
        {"x1", refused(entry("unknown"), 404)},
        {"u2", entry("unknown")},
        {"junk", "unknown"},
        {"a2", entry("applied")},
    };
    struct Case {
        std::size_t kept;
        Ids given_up;
    };
    // The excess is taken from the front: keeping 1 of 4 gives up the first 3. Keeping 5 gives up
    // none, a case where an unsigned 4 - 5 would wrap to a huge count.
    const std::vector<Case> cases = {
        {5, {}}, {4, {}}, {3, {"u1"}}, {1, {"u1", "a1", "u2"}}, {0, {"u1", "a1", "u2", "a2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::unreported_to_give_up(ledger, c.kept), c.given_up) << c.kept;
    }
    EXPECT_TRUE(helper::unreported_to_give_up(ledger).empty()) << "kKeptUnreported by default";
    EXPECT_EQ(helper::kKeptUnreported, 512u);
}

TEST(SpeechDecisions, OnlyTheOldestSettledEntriesBeyondTheKeptAreDropped) {
    // Here the roles are reversed: received or refused entries count, r1, x1, r2 and x2, while the
    // unreported and the pending one are passed over. Dropping those would lose a report or an
    // acknowledgement still to come.
    const Json ledger = {
        {"r1", received(entry("applied"))},
        {"u1", entry("unknown")},
        {"x1", refused(entry("applied"), "invalid_effects")},
        {"p1", entry("pending")},
        {"r2", received(entry("unknown"))},
        {"x2", refused(entry("unknown"), 404)},
        {"junk", 3},
    };
    struct Case {
        std::size_t kept;
        Ids dropped;
    };
    // With 3 kept, the single excess entry is r1. With 0 kept, the four settled ones go and u1, p1
    // and the malformed entry still remain.
    const std::vector<Case> cases = {
        {4, {}},
        {3, {"r1"}},
        {1, {"r1", "x1", "r2"}},
        {0, {"r1", "x1", "r2", "x2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::settled_to_drop(ledger, c.kept), c.dropped) << c.kept;
    }
    EXPECT_TRUE(helper::settled_to_drop(ledger).empty()) << "kKeptSettled by default";
}

TEST(SpeechDecisions, AReceiptCarriesTheEntryOrNoneWhenItsEffectsCannotBeSummarised) {
    // The values differ from the helper's defaults, so a receipt that ignored the entry's version
    // or actual value would fail.
    Json applied = entry("applied");
    applied["version"] = 12;
    applied["actual"] = 0.25;
    applied["effects"] = Json{{"cover", true},
                              {"filterPresent", false},
                              {"success", true},
                              {"audio", Json::array({Json{{"uuid", "u"}, {"name", "Mic"}}})}};
    const auto receipt = helper::receipt_for("g:12:0:privacy", applied);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->command_id, "g:12:0:privacy");
    EXPECT_EQ(receipt->broadcast_version, 12);
    EXPECT_EQ(receipt->status, "applied");
    EXPECT_EQ(receipt->actual_volume, 0.25);
    // Effects are reported as a summary, not as stored; comparing with the summarising function
    // leaves its exact form to that function.
    EXPECT_EQ(receipt->effects, helper::receipt_effects(applied["effects"]));

    // An empty entry still gives a receipt: version 0, status "unknown" and nulls. Absent effects
    // are therefore acceptable, in contrast to the malformed ones below.
    const auto bare = helper::receipt_for("g:1:0:phase", Json::object());
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->broadcast_version, 0);
    EXPECT_EQ(bare->status, "unknown");
    EXPECT_TRUE(bare->actual_volume.is_null());
    EXPECT_TRUE(bare->effects.is_null());

    // Three ways to have no summary: fields missing, effects that are not an object, and audio
    // that is not an array. Each yields no receipt at all instead of one with the effects left
    // out.
    for (const Json& effects :
         {Json{{"cover", true}}, Json("all"),
          Json{{"cover", true}, {"filterPresent", true}, {"success", true}, {"audio", 1}}}) {
        Json broken = entry("applied");
        broken["effects"] = effects;
        EXPECT_FALSE(helper::receipt_for("g:1:0:phase", broken).has_value()) << effects.dump();
    }
}

TEST(SpeechDecisions, ReceiptAnswersSettleTheEntryOrPauseTheGame) {
    using A = ReceiptAttempt::Kind;
    using O = ReceiptOutcome::Kind;
    struct Case {
        ReceiptAttempt attempt;
        O kind;
        Json status;
        std::optional<std::int64_t> retry_after_ms;
    };
    // A status of 400, 404 or 409 is final and settles the entry as refused, with the code as the
    // reason. The other codes here, 401, 403, 408, 429, 500 and 503, leave it to be sent later, as
    // does a failed transport. An unsendable receipt never reached the backend but is final too,
    // since the stored effects would be just as invalid next time. A retry delay is handed on
    // unchanged, 7000 in and 7000 out.
    const std::vector<Case> cases = {
        {{A::accepted, 0, std::nullopt}, O::received, nullptr, std::nullopt},
        {{A::unsendable, 0, std::nullopt}, O::refused, "invalid_effects", std::nullopt},
        {{A::http_error, 400, std::nullopt}, O::refused, 400, std::nullopt},
        {{A::http_error, 404, std::nullopt}, O::refused, 404, std::nullopt},
        {{A::http_error, 409, std::nullopt}, O::refused, 409, std::nullopt},
        {{A::http_error, 401, std::nullopt}, O::later, 401, std::nullopt},
        {{A::http_error, 403, std::nullopt}, O::later, 403, std::nullopt},
        {{A::http_error, 408, std::nullopt}, O::later, 408, std::nullopt},
        {{A::http_error, 429, 7000}, O::later, 429, 7000},
        {{A::http_error, 503, 2000}, O::later, 503, 2000},
        {{A::http_error, 500, std::nullopt}, O::later, 500, std::nullopt},
        {{A::failed, 0, std::nullopt}, O::later, "transport_or_contract", std::nullopt},
    };
    for (const auto& c : cases) {
        const ReceiptOutcome outcome = helper::receipt_outcome(c.attempt);
        // The kind goes into the label as a number, next to the HTTP status, because several cases
        // share status 0.
        const std::string label =
            std::to_string(static_cast<int>(c.attempt.kind)) + " " + std::to_string(c.attempt.status);
        EXPECT_EQ(outcome.kind, c.kind) << label;
        EXPECT_EQ(outcome.status, c.status) << label;
        EXPECT_EQ(outcome.retry_after_ms, c.retry_after_ms) << label;
    }
}

} // namespace

TEST(SpeechDecisions, TheMusicRisesOnlyAfterTheHoldOffAndDucksAtOnce) {
    // Each row: a music gain the state asks for at a monotonic time, and
    // whether it is proposed then.
    struct Step {
        std::int64_t at;
        double gain;
        bool goes_out;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    const std::int64_t hold_off = helper::kRiseHoldOffMs;
    const std::vector<Case> cases = {
        {"the run's first gain, high or low, at once", {{0, 1.0, true}}},
        {"a duck at once, and again", {{0, 1.0, true}, {10, 0.25, true}, {20, 0.25, true}}},
        {"a rise after the hold-off, asked for all along",
         {{0, 0.25, true}, {100, 1.0, false}, {100 + hold_off - 1, 1.0, false}, {100 + hold_off, 1.0, true}}},
        {"the next speaker within the hold-off: no rise between them",
         {{0, 0.25, true},
          {100, 1.0, false},
          {600, 0.25, true},
          {900, 1.0, false},
          {1500, 1.0, false},
          {900 + hold_off, 1.0, true}}},
        {"after the rise, the next duck at once",
         {{0, 0.25, true}, {0, 1.0, false}, {hold_off, 1.0, true}, {hold_off + 1, 0.25, true}}},
        {"the same gain again at once", {{0, 1.0, true}, {5, 1.0, true}}},
    };
    for (const Case& c : cases) {
        helper::MusicHoldOff state;
        for (const Step& step : c.steps)
            EXPECT_EQ(helper::music_goes_out(state, step.gain, step.at), step.goes_out)
                << c.name << " at " << step.at << " gain " << step.gain;
    }
}
