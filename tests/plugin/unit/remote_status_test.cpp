#include "operator/operator_view.hpp"
#include "operator/remote_status.hpp"

#include <gtest/gtest.h>

#include <QJsonObject>
#include <QStringList>

using ch::NightCover;
using ch::OperatorInput;

// Matching is case-sensitive: "Hold" is accepted while "hold" gives Unknown, and so does an empty
// name.
TEST(RemoteStatus, RequestTypesAreObsWebSocketsNames) {
    EXPECT_EQ(ch::operatorInputOf(QStringLiteral("GetStatus")), OperatorInput::Status);
    EXPECT_EQ(ch::operatorInputOf(QStringLiteral("Hold")), OperatorInput::Hold);
    EXPECT_EQ(ch::operatorInputOf(QStringLiteral("Resume")), OperatorInput::Auto);
    // The driver's words are not requests of this kind.
    for (const char* other : {"hold", "resume", "status", "kill", "fixture", ""})
        EXPECT_EQ(ch::operatorInputOf(QString::fromLatin1(other)), OperatorInput::Unknown) << other;
}

TEST(RemoteStatus, TellsTheModeItsReasonAndTheNightAndNothingElse) {
    struct Case {
        bool hold;
        NightCover night;
        const char* mode;
        const char* nightName;
        const char* reason; // empty in AUTO whatever the facts hold
    } cases[] = {
        {true, NightCover::None, "HOLD", "day", "operator-HOLD"},
        {true, NightCover::Curtain, "HOLD", "closed", "operator-HOLD"},
        {false, NightCover::Grayscale, "AUTO", "open", ""},
        {false, NightCover::None, "AUTO", "day", ""},
    };
    for (const Case& c : cases) {
        ch::RemoteFacts facts;
        facts.hold = c.hold;
        facts.holdReason = QStringLiteral("operator-HOLD");
        facts.holdReasonText = QStringLiteral("оператор нажал HOLD");
        facts.online = true;
        facts.paired = !c.hold;
        facts.night = c.night;
        facts.lastAction =
            QJsonObject{{QStringLiteral("at"), 5.0}, {QStringLiteral("text"), QStringLiteral("ночь")}};
        const QJsonObject status = ch::remoteStatus(facts);
        EXPECT_EQ(status.value(QStringLiteral("mode")).toString(), QLatin1String(c.mode));
        EXPECT_EQ(status.value(QStringLiteral("night")).toString(), QLatin1String(c.nightName));
        EXPECT_EQ(status.value(QStringLiteral("holdReason")).toString(), QLatin1String(c.reason));
        EXPECT_EQ(status.value(QStringLiteral("holdReasonText")).toString().isEmpty(), !c.hold);
        EXPECT_EQ(status.value(QStringLiteral("paired")).toBool(), facts.paired);
        EXPECT_EQ(status.value(QStringLiteral("lastAction")).toObject(), facts.lastAction);
        EXPECT_EQ(status.keys(), (QStringList{"game", "holdReason", "holdReasonText", "lastAction", "mode",
                                              "night", "online", "paired"}));
    }
}

TEST(RemoteStatus, EveryRefusalHasItsOwnCode) {
    using ch::AutoRefusal;
    QStringList codes;
    for (AutoRefusal refusal :
         {AutoRefusal::HelperOffline, AutoRefusal::JournalFailed, AutoRefusal::SourcesLost,
          AutoRefusal::OwnershipGivenUp, AutoRefusal::ProgramCopy, AutoRefusal::NightOffAir,
          AutoRefusal::SourcesNotReady, AutoRefusal::NotPaired, AutoRefusal::GameNotFollowed,
          AutoRefusal::JournalBusy}) {
        const QString code = ch::autoRefusalCode(refusal);
        EXPECT_FALSE(code.isEmpty());
        EXPECT_FALSE(codes.contains(code)) << code.toStdString();
        codes << code;
    }
    EXPECT_TRUE(ch::autoRefusalCode(AutoRefusal::None).isEmpty());
}
