/*
 * Pins the JSON shape of saved ownership in two steps: observedSnapshot adds binding and musicUUID
 * to a state snapshot, and ownershipDocument wraps such a snapshot together with the restore
 * checkpoint, the owned values and the epoch. The expected side is JSON text compared as whole
 * objects, so a lost or extra key fails while key order does not matter.
 */
#include "ownership/ownership_document.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

using namespace ch;

using test_support::json;

// musicUUID is looked up in the ids under the source name passed last: an entry "m-1" gives "m-1",
// a missing or null entry gives null. binding gets a filter key only when the optional holds a
// value.
TEST(OwnershipDocument, SnapshotCarriesTheBindingIdentityAndTheMusic) {
    struct Case {
        const char* what;
        const char* ids;
        std::optional<QString> filter;
        const char* expected;
    } cases[] = {
        {"probe mode, filter made", R"({"CH Probe Music":"m-1","CH Probe":"s-1"})", QStringLiteral("f-1"),
         R"({"cover":false,"binding":{"CH Probe Music":"m-1","CH Probe":"s-1","filter":"f-1","collection":"Club"},
             "musicUUID":"m-1"})"},
        {"no filter yet", R"({"CH Probe Music":"m-1"})", std::nullopt,
         R"({"cover":false,"binding":{"CH Probe Music":"m-1","collection":"Club"},"musicUUID":"m-1"})"},
        {"no music", R"({"CH Probe":"s-1"})", std::nullopt,
         R"({"cover":false,"binding":{"CH Probe":"s-1","collection":"Club"},"musicUUID":null})"},
        {"club binding without music stays null", R"({"CH Probe Music":null})", std::nullopt,
         R"({"cover":false,"binding":{"CH Probe Music":null,"collection":"Club"},"musicUUID":null})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(observedSnapshot(json(R"({"cover":false})"), json(c.ids), c.filter, QStringLiteral("Club"),
                                   QStringLiteral("CH Probe Music")),
                  json(c.expected))
            << c.what;
}

TEST(OwnershipDocument, DocumentAroundASnapshot) {
    const QJsonObject snapshot = json(R"({"binding":{"collection":"Club"},"musicUUID":"m-1"})");
    const QJsonObject checkpoint = json(R"({"mutes":{"a":true}})");
    // musicBaseline keeps its default at first and is written as -1, which the reconciliation
    // tests reject as a baseline.
    OwnedValues owned;
    owned.curtainOverride = true;
    owned.manualRevision = 3;
    owned.completed = QJsonArray{QStringLiteral("p1"), QStringLiteral("p2")};
    EXPECT_EQ(ownershipDocument(snapshot, checkpoint, owned, 7),
              json(R"({"schema":1,"binding":{"collection":"Club"},"observed":{"binding":{"collection":"Club"},
                       "musicUUID":"m-1"},"restore":{"mutes":{"a":true}},"baseline":-1,"curtainOverride":true,
                       "manualRevision":3,"epoch":7,"completed":["p1","p2"]})"));

    // 1.5 is exact in float, so the comparison as double needs no tolerance.
    owned.musicBaseline = 1.5f;
    EXPECT_EQ(ownershipDocument(snapshot, checkpoint, owned, 7).value("baseline").toDouble(), 1.5)
        << "a baseline above 0 dB is kept as it is";
}
