// Reconciling a stored ownership document with OBS as it is now, and picking
// between the journal file and the operator checkpoint.
#include "ownership/reconciliation.hpp"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Text that does not parse gives an empty object without any error, so a typo in a literal shows
// up only as an odd result in the test that uses it.
QJsonObject parse(const char* text) {
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// Gives a value as compact JSON for comparing and printing. Qt writes object keys in sorted order,
// so expected strings must list them alphabetically, "curtain" before "mutes".
std::string text(const QJsonValue& value) {
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString();
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString();
    // A JSON document holds an object or an array at its top, so a plain value is wrapped: true
    // becomes [true].
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

// Music "m" (volume 0.8) and a microphone "r", both unmuted, the grayscale
// filter off at saturation -1, the curtain hidden; stored as observed now.
QJsonObject observedNow() {
    return parse(R"({"audio":[{"uuid":"m","name":"Music","muted":false,"volume":0.8},
                              {"uuid":"r","name":"Room","muted":false,"volume":1}],
                     "cover":false,"filterPresent":true,"grayscale":false,"saturation":-1,
                     "binding":{"CH Probe":"s","CH Probe Music":"m","CH Probe Room Audio":"r",
                                "filter":"f","collection":"Untitled"},
                     "musicUUID":"m"})");
}

// A document that passes all checks against observedNow: same binding, same snapshot, and a
// baseline equal to the volume of "m". It has no "prepared" key, which means that no command was
// under way; rows about interrupted commands add one.
QJsonObject storedDocument() {
    const QJsonObject observed = observedNow();
    return {{"schema", 1},
            {"binding", observed.value("binding")},
            {"observed", observed},
            {"restore", parse(R"({"mutes":{}})")},
            {"baseline", 0.8},
            {"curtainOverride", false},
            {"manualRevision", 4},
            {"epoch", 7},
            {"completed", QJsonArray{"p1"}}};
}

// Sets a key of an element of the "audio" list.
void setAudio(QJsonObject& snapshot, const QString& uuid, const QString& key, const QJsonValue& value) {
    QJsonArray audio = snapshot.value("audio").toArray();
    for (int i = 0; i < audio.size(); ++i) {
        // Qt's JSON getters return copies, so the changed element goes back into the array and the
        // array back into the snapshot. A uuid that is not in the list changes nothing.
        QJsonObject element = audio[i].toObject();
        if (element.value("uuid").toString() == uuid) {
            element.insert(key, value);
            audio[i] = element;
        }
    }
    snapshot.insert("audio", audio);
}

// Edits the snapshot inside the document, the state at the save, as opposed to the one OBS reports
// now. The edit works on a copy, which is then put back.
void setStored(QJsonObject& doc, const std::function<void(QJsonObject&)>& edit) {
    QJsonObject stored = doc.value("observed").toObject();
    edit(stored);
    doc.insert("observed", stored);
}

// One row: setUp bends a matching pair of stored document and current state, the other fields say
// what recoverOwnership should make of it. name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores.
struct Case {
    const char* name;
    std::function<void(QJsonObject& doc, QJsonObject& now)> setUp;
    const char* reason;  // nullptr: valid
    // Not looked at in rejected rows, which is why they leave it empty.
    const char* changed; // compact JSON of "changed" when valid
    // True in exactly the rows whose document has a "prepared" command, whether or not its effect
    // is visible now.
    bool uncertain = false;
    // Extra checks for accepted rows; they run after the common ones have been made.
    std::function<void(const QJsonObject& result)> check = nullptr;
};

const QJsonObject kClosedNight = parse(R"({"id":"n1","action":"phase","night":true,"mode":"closed"})");

class Reconciliation : public testing::TestWithParam<Case> {};

// A rejection must consist of valid and reason and nothing else, since the whole object is
// compared. An accepted result reports the current snapshot as observed, not the stored one, and
// no longer carries the prepared command.
TEST_P(Reconciliation, DecidesAsTheStoredAndCurrentStateSay) {
    const Case& c = GetParam();
    QJsonObject doc = storedDocument();
    QJsonObject now = observedNow();
    c.setUp(doc, now);
    const QJsonObject result = ch::recoverOwnership(doc, now);
    if (c.reason) {
        EXPECT_EQ(text(result), text(QJsonObject{{"valid", false}, {"reason", c.reason}}));
        return;
    }
    ASSERT_TRUE(result.value("valid").toBool()) << text(result);
    EXPECT_EQ(text(result.value("changed")), c.changed);
    EXPECT_EQ(result.value("uncertain").toBool(), c.uncertain);
    EXPECT_FALSE(result.contains("prepared"));
    EXPECT_EQ(text(result.value("observed")), text(now));
    if (c.check)
        c.check(result);
}

const Case kCases[] = {
    // Rejections, in the order the checks run.
    {"SchemaTwo", [](QJsonObject& d, QJsonObject&) { d.insert("schema", 2); }, "invalid-schema-or-binding",
     ""},
    {"SchemaMissing", [](QJsonObject& d, QJsonObject&) { d.remove("schema"); }, "invalid-schema-or-binding",
     ""},
    {"OtherSceneCollection",
     [](QJsonObject&, QJsonObject& n) {
         // The stored document still says "Untitled", so the two bindings differ in one key, and
         // that is enough to refuse the document.
         QJsonObject binding = n.value("binding").toObject();
         binding.insert("collection", "Other");
         n.insert("binding", binding);
     },
     "invalid-schema-or-binding", ""},
    {"BaselineUnset", [](QJsonObject& d, QJsonObject&) { d.insert("baseline", -1); },
     "invalid-schema-or-binding", ""},
    {"BaselineText", [](QJsonObject& d, QJsonObject&) { d.insert("baseline", "0.5"); },
     "invalid-schema-or-binding", ""},
    {"RestoreNotObject", [](QJsonObject& d, QJsonObject&) { d.insert("restore", QJsonArray()); },
     "invalid-schema-or-binding", ""},
    {"SchemaFaultWinsOverMuteFault",
     [](QJsonObject& d, QJsonObject&) {
         // Both faults would be refused on their own; the schema is checked first, so its reason
         // is the one reported.
         d.insert("schema", 2);
         d.insert("restore", parse(R"({"mutes":{"r":1}})"));
     },
     "invalid-schema-or-binding", ""},
    {"RestoreFilterText",
     [](QJsonObject& d, QJsonObject&) { d.insert("restore", parse(R"({"mutes":{},"filter":"on"})")); },
     "invalid-restore-state", ""},
    {"RestoreWithoutMutes", [](QJsonObject& d, QJsonObject&) { d.insert("restore", QJsonObject()); },
     "invalid-restore-state", ""},
    {"CompletedNotArray", [](QJsonObject& d, QJsonObject&) { d.insert("completed", "p1"); },
     "invalid-restore-state", ""},
    {"CurtainOverrideNumber", [](QJsonObject& d, QJsonObject&) { d.insert("curtainOverride", 0); },
     "invalid-restore-state", ""},
    {"StoredAudioMissing",
     [](QJsonObject& d, QJsonObject&) { setStored(d, [](QJsonObject& s) { s.remove("audio"); }); },
     "invalid-restore-state", ""},
    {"MuteBaselineNumber",
     [](QJsonObject& d, QJsonObject&) { d.insert("restore", parse(R"({"mutes":{"r":1}})")); },
     "invalid-mute-baseline", ""},
    {"InputAddedSinceTheSave",
     [](QJsonObject&, QJsonObject& n) {
         // "x" exists now but has no stored state to compare with. The opposite, a stored input
         // that is gone now, is accepted further down.
         QJsonArray audio = n.value("audio").toArray();
         audio.append(parse(R"({"uuid":"x","muted":false,"volume":1})"));
         n.insert("audio", audio);
     },
     "missing-input", ""},
    {"SaturationEdited", [](QJsonObject&, QJsonObject& n) { n.insert("saturation", -0.5); },
     "filter-settings-changed", ""},
    {"MissingInputWinsOverSaturation",
     [](QJsonObject&, QJsonObject& n) {
         // Two faults again: the input without a stored state is found before the changed
         // saturation is.
         n.insert("saturation", -0.5);
         n.insert("audio", QJsonArray{parse(R"({"uuid":"x","muted":false,"volume":1})")});
     },
     "missing-input", ""},

    // Accepted documents.
    // The operator's music above 0 dB (OBS allows up to +26 dB) is a
    // baseline like any other, and so is silence.
    {"BaselineAboveOne", [](QJsonObject& d, QJsonObject&) { d.insert("baseline", 1.5); }, nullptr, "[]",
     false, [](const QJsonObject& r) { EXPECT_EQ(r.value("baseline").toDouble(), 1.5); }},
    {"BaselineZero", [](QJsonObject& d, QJsonObject&) { d.insert("baseline", 0); }, nullptr, "[]"},
    {"NothingChanged", [](QJsonObject&, QJsonObject&) {}, nullptr, "[]", false,
     [](const QJsonObject& r) {
         EXPECT_EQ(r.value("baseline").toDouble(), 0.8);
         EXPECT_EQ(r.value("epoch").toInt(), 7);
         EXPECT_EQ(text(r.value("completed")), R"(["p1"])");
         EXPECT_FALSE(r.contains("unknownCommand"));
     }},
    {"StoredInputGoneIsIgnored",
     [](QJsonObject& d, QJsonObject&) {
         setStored(d, [](QJsonObject& s) {
             QJsonArray audio = s.value("audio").toArray();
             audio.append(parse(R"({"uuid":"gone","muted":true,"volume":1})"));
             s.insert("audio", audio);
         });
     },
     nullptr, "[]"},
    {"OperatorUnmutedAMicrophoneDuringTheNight",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("restore", parse(R"({"mutes":{"m":false,"r":true},"curtain":false})"));
         setStored(d, [](QJsonObject& s) {
             setAudio(s, "m", "muted", true);
             setAudio(s, "r", "muted", true);
             s.insert("cover", true);
         });
         setAudio(n, "m", "muted", true);
         n.insert("cover", true);
     },
     nullptr, R"(["r:mute"])", false,
     [](const QJsonObject& r) {
         EXPECT_EQ(text(r.value("restore")), R"({"curtain":false,"mutes":{"m":false,"r":false}})");
     }},
    {"ClosedNightInterruptedBeforeItsEffect",
     [](QJsonObject& d, QJsonObject&) { d.insert("prepared", kClosedNight); }, nullptr, "[]", true,
     [](const QJsonObject& r) { EXPECT_EQ(r.value("unknownCommand").toString(), "n1"); }},
    {"ClosedNightInterruptedAfterItsEffect",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", kClosedNight);
         d.insert("restore", parse(R"({"mutes":{"m":false,"r":false},"curtain":false})"));
         setAudio(n, "m", "muted", true);
         setAudio(n, "r", "muted", true);
         n.insert("cover", true);
     },
     nullptr, "[]", true},
    {"OpenNightInterruptedAfterItsEffect",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", parse(R"({"id":"n2","action":"phase","night":true,"mode":"open"})"));
         setAudio(n, "m", "muted", true);
         setAudio(n, "r", "muted", true);
         n.insert("grayscale", true);
     },
     nullptr, "[]", true},
    {"CurtainShownDuringAnInterruptedOpenNight",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", parse(R"({"id":"n2","action":"phase","night":true,"mode":"open"})"));
         n.insert("cover", true);
     },
     nullptr, R"(["cover"])", true,
     [](const QJsonObject& r) { EXPECT_TRUE(r.value("curtainOverride").toBool()); }},
    {"DaybreakInterruptedWithAMicrophoneLeftUnmuted",
     [](QJsonObject& d, QJsonObject& n) {
         // Daybreak puts r back to its muted baseline; unmuted it is the operator's.
         d.insert("prepared", parse(R"({"id":"d1","action":"phase","night":false})"));
         d.insert("restore", parse(R"({"mutes":{"m":false,"r":true}})"));
         setStored(d, [](QJsonObject& s) {
             setAudio(s, "m", "muted", true);
             setAudio(s, "r", "muted", true);
         });
         setAudio(n, "r", "muted", false);
     },
     nullptr, R"(["r:mute"])", true},
    {"GainInterruptedAtItsTarget",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", parse(R"({"id":"g1","gain":0.5})"));
         setAudio(n, "m", "volume", 0.4);
     },
     nullptr, "[]", true, [](const QJsonObject& r) { EXPECT_EQ(r.value("baseline").toDouble(), 0.8); }},
    {"GainInterruptedBeforeItsEffect",
     [](QJsonObject& d, QJsonObject&) { d.insert("prepared", parse(R"({"id":"g1","gain":0.5})")); }, nullptr,
     "[]", true},
    // A music change fades: anything between where the music was (0.8) and
    // where it was going (0.4) is the fade interrupted, not the operator.
    {"GainFadeInterruptedHalfway",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", parse(R"({"id":"g1","gain":0.5})"));
         setAudio(n, "m", "volume", 0.6);
     },
     nullptr, "[]", true, [](const QJsonObject& r) { EXPECT_EQ(r.value("baseline").toDouble(), 0.8); }},
    {"RiseInterruptedHalfway",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", parse(R"({"id":"v1","volume":0.9})"));
         setStored(d, [](QJsonObject& s) { setAudio(s, "m", "volume", 0.2); });
         setAudio(n, "m", "volume", 0.5);
     },
     nullptr, "[]", true},
    {"OperatorMovedTheFaderAboveAGain",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", parse(R"({"id":"g1","gain":0.5})"));
         setAudio(n, "m", "volume", 0.9);
     },
     nullptr, R"(["m:volume"])", true,
     [](const QJsonObject& r) { EXPECT_EQ(r.value("baseline").toDouble(), 0.9); }},
    {"OperatorMovedTheFaderBelowAGainsTarget",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", parse(R"({"id":"g1","gain":0.5})"));
         setAudio(n, "m", "volume", 0.3);
     },
     nullptr, R"(["m:volume"])", true,
     [](const QJsonObject& r) { EXPECT_EQ(r.value("baseline").toDouble(), 0.3); }},
    {"NoMusicChangePreparedAndTheFaderMoved",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", parse(R"({"id":"d1","action":"phase","night":false})"));
         setAudio(n, "m", "volume", 0.6);
     },
     nullptr, R"(["m:volume"])", true},
    {"VolumeProposalAtItsTarget",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", parse(R"({"id":"v1","volume":0.25})"));
         setAudio(n, "m", "volume", 0.25);
     },
     nullptr, "[]", true},
    {"VolumeWithinTolerance", [](QJsonObject&, QJsonObject& n) { setAudio(n, "m", "volume", 0.80009); },
     nullptr, "[]"},
    {"VolumeJustOutsideTolerance", [](QJsonObject&, QJsonObject& n) { setAudio(n, "m", "volume", 0.8002); },
     nullptr, R"(["m:volume"])"},
    {"OtherSourcesVolumeIsNotExamined", [](QJsonObject&, QJsonObject& n) { setAudio(n, "r", "volume", 0.1); },
     nullptr, "[]"},
    {"NoFilterAtTheSaveNorNow",
     [](QJsonObject& d, QJsonObject& n) {
         for (const char* key : {"grayscale", "saturation"})
             n.remove(key);
         n.insert("filterPresent", false);
         setStored(d, [&](QJsonObject& s) { s = n; });
     },
     nullptr, "[]"},
    {"PrivacyInterruptedCurtainStillHidden",
     [](QJsonObject& d, QJsonObject&) { d.insert("prepared", parse(R"({"id":"p9","action":"privacy"})")); },
     nullptr, "[]", true},
    {"PrivacyInterruptedCurtainShown",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("prepared", parse(R"({"id":"p9","action":"privacy"})"));
         n.insert("cover", true);
     },
     nullptr, "[]", true, [](const QJsonObject& r) { EXPECT_FALSE(r.value("curtainOverride").toBool()); }},
    {"OperatorHidTheCurtain",
     [](QJsonObject& d, QJsonObject&) {
         d.insert("restore", parse(R"({"mutes":{},"curtain":true})"));
         setStored(d, [](QJsonObject& s) { s.insert("cover", true); });
     },
     nullptr, R"(["cover"])", false,
     [](const QJsonObject& r) {
         EXPECT_TRUE(r.value("curtainOverride").toBool());
         EXPECT_EQ(text(r.value("restore")), R"({"curtain":false,"mutes":{}})");
     }},
    {"OperatorTurnedTheSceneGrayAndMutedTheMusic",
     [](QJsonObject& d, QJsonObject& n) {
         d.insert("restore", parse(R"({"mutes":{},"filter":false})"));
         n.insert("grayscale", true);
         setAudio(n, "m", "muted", true);
     },
     nullptr, R"(["m:mute","grayscale"])", false,
     [](const QJsonObject& r) {
         EXPECT_EQ(text(r.value("restore")), R"({"filter":true,"mutes":{}})");
         EXPECT_FALSE(r.value("curtainOverride").toBool());
     }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Reconciliation, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

// The tolerance for numbers is about 0.0001: a difference of 0.00009 is equal, 0.00011 is not.
// Types are not converted, so true differs from 1 and an absent value differs from false, while
// two absent values are equal.
TEST(SameValue, NumbersWithinToleranceOtherwiseJsonEquality) {
    EXPECT_TRUE(ch::sameValue(0.5, 0.50009));
    EXPECT_FALSE(ch::sameValue(0.5, 0.50011));
    EXPECT_FALSE(ch::sameValue(true, 1));
    EXPECT_TRUE(ch::sameValue(QJsonValue(QJsonValue::Undefined), QJsonValue(QJsonValue::Undefined)));
    EXPECT_FALSE(ch::sameValue(QJsonValue(QJsonValue::Undefined), false));
}

// --- the journal file against the operator checkpoint ---------------------------

QJsonObject withRevision(QJsonObject doc, int revision) {
    doc.insert("manualRevision", revision);
    return doc;
}

TEST(MergeOperatorCheckpoint, PicksTheDocumentToRecoverFrom) {
    const QJsonObject now = observedNow();
    const QJsonObject journal = storedDocument(); // manualRevision 4
    // Broken on purpose: the schema fault shows whether the checkpoint was validated at all. If it
    // was, the result is checkpointError; if the revision decided first, the journal comes back.
    QJsonObject invalid = withRevision(storedDocument(), 4);
    invalid.insert("schema", 2);

    EXPECT_EQ(ch::mergeOperatorCheckpoint(journal, {}, now), journal) << "no checkpoint";
    EXPECT_EQ(ch::mergeOperatorCheckpoint(journal, invalid, now), journal)
        << "same revision: not even validated";
    EXPECT_EQ(ch::mergeOperatorCheckpoint(journal, withRevision(invalid, 3), now), journal)
        << "older checkpoint";

    const QJsonObject checkpointError{{"checkpointError", true}};
    // Revision 5 is newer than the journal's 4, so the checkpoint would be used and must be valid.
    // A bad one gives an error, not a silent return to the journal.
    EXPECT_EQ(ch::mergeOperatorCheckpoint(journal, withRevision(invalid, 5), now), checkpointError);
    EXPECT_EQ(ch::mergeOperatorCheckpoint({}, invalid, now), checkpointError)
        << "no journal: still validated";

    // Validation includes the binding to the current scene collection: "Other" against "Untitled"
    // is refused, although the document is sound in itself.
    QJsonObject otherCollection = withRevision(storedDocument(), 5);
    QJsonObject binding = otherCollection.value("binding").toObject();
    binding.insert("collection", "Other");
    otherCollection.insert("binding", binding);
    EXPECT_EQ(ch::mergeOperatorCheckpoint(journal, otherCollection, now), checkpointError);

    const QJsonObject valid = withRevision(storedDocument(), 5);
    EXPECT_EQ(ch::mergeOperatorCheckpoint({}, valid, now), valid) << "checkpoint alone";
}

TEST(MergeOperatorCheckpoint, NewerCheckpointSuppliesTheOperatorsValues) {
    // Both documents are valid but differ in nearly every value, so each key of the merged one
    // shows where it came from.
    QJsonObject journal = storedDocument();
    journal.insert("prepared", kClosedNight);
    journal.insert("epoch", 9);

    QJsonObject checkpoint = withRevision(storedDocument(), 5);
    checkpoint.insert("restore", parse(R"({"mutes":{"r":true}})"));
    checkpoint.insert("baseline", 0.5);
    checkpoint.insert("curtainOverride", true);
    checkpoint.insert("epoch", 2);
    checkpoint.insert("completed", QJsonArray{"p1", "p2"});
    QJsonObject observed = checkpoint.value("observed").toObject();
    setAudio(observed, "r", "muted", true);
    checkpoint.insert("observed", observed);
    QJsonObject now = observedNow();
    // The current state agrees with the checkpoint's snapshot, where "r" is muted, and differs
    // from the journal's.
    setAudio(now, "r", "muted", true);

    const QJsonObject merged = ch::mergeOperatorCheckpoint(journal, checkpoint, now);
    // What the operator decides comes from the newer checkpoint, together with the snapshot it
    // belongs to.
    for (const char* key : {"restore", "baseline", "curtainOverride", "manualRevision", "observed"})
        EXPECT_EQ(merged.value(key), checkpoint.value(key)) << key;
    // The progress of commands stays with the journal: epoch 9 instead of 2, and completed remains
    // ["p1"], without the checkpoint's "p2" being added. The prepared command is kept too, so
    // recovery can still report it as uncertain.
    for (const char* key : {"schema", "binding", "epoch", "completed", "prepared"})
        EXPECT_EQ(merged.value(key), journal.value(key)) << key;
}

} // namespace
