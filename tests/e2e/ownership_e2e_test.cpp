// The ownership journal across OBS runs: a first start, a clean restart, a
// crash with a proposal prepared but not applied, and a corrupt journal file.
#include "obs_app.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace {

// Every call is a new round trip to the running OBS, so two calls can show two different moments.
// A test that checks several fields of one moment keeps the reply in a variable, as the crash test
// does after its last start.
QJsonObject statusOf(const ObsApp& obs) {
    return obs.request({{QStringLiteral("op"), QStringLiteral("status")}});
}

// A status without an "ownership" object gives an empty one here, so a field read from it comes
// out empty or false and a waiting caller simply asks again.
QJsonObject ownershipOf(const ObsApp& obs) {
    return statusOf(obs).value(QStringLiteral("ownership")).toObject();
}

// Waits until recovery has left its outcome, and returns it.
QString recoveryReason(const ObsApp& obs) {
    QString reason;
    // The result of the wait is not used. After 10 s without a reason the string is still empty,
    // and the caller's comparison with the expected reason is what fails.
    test_support::waitUntil(
        [&] {
            reason = ownershipOf(obs).value(QStringLiteral("reason")).toString();
            return !reason.isEmpty();
        },
        10000);
    return reason;
}

// Reads the file on disk and not the plug-in's memory, so it also works while OBS is down. Text
// that does not parse gives an empty object, which is why the tests poll for the content they
// expect.
QJsonObject journalOf(const QTemporaryDir& root) {
    return QJsonDocument::fromJson(
               test_support::readFile(root.filePath(QStringLiteral("native-ownership.json"))))
        .object();
}

// The operator checkpoint as OBS saved it with the scene collection.
QJsonObject savedCheckpoint(const ObsApp& obs) {
    return QJsonDocument::fromJson(savedSource(obs, QStringLiteral("CH Probe"))
                                       .value(QStringLiteral("private_settings"))
                                       .toObject()
                                       .value(QStringLiteral("ch-ownership-checkpoint"))
                                       .toString()
                                       .toUtf8())
        .object();
}

} // namespace

TEST(OwnershipAcrossRuns, FirstStartCleanRestartAndACrashWithAPreparedProposal) {
    QTemporaryDir root;
    ObsApp obs(root.path());

    // First start: nothing stored, the current state is recorded.
    ASSERT_TRUE(obs.start());
    ASSERT_TRUE(obs.waitForEvent("helper-ready", 1, 10000));
    EXPECT_EQ(recoveryReason(obs), QStringLiteral("new-binding-HOLD"));
    ASSERT_TRUE(test_support::waitUntil([&] { return !journalOf(root).isEmpty(); }, 5000));
    EXPECT_EQ(journalOf(root).value(QStringLiteral("schema")).toInt(), 1);
    ASSERT_TRUE(obs.stop());
    EXPECT_EQ(savedCheckpoint(obs), journalOf(root)) << "the scene collection carries the same document";
    const int firstEpoch = journalOf(root).value(QStringLiteral("epoch")).toInt(-1);
    ASSERT_GE(firstEpoch, 0);

    // Clean restart: settled, with a higher epoch. The helper learns the new
    // epoch once it is ready; a fixture sent before that is proposed under no
    // epoch and refused.
    ASSERT_TRUE(obs.start());
    ASSERT_TRUE(obs.waitForEvent("helper-ready", 2, 10000));
    EXPECT_EQ(recoveryReason(obs), QStringLiteral("settled-HOLD"));
    EXPECT_GT(statusOf(obs).value(QStringLiteral("epoch")).toInt(), firstEpoch);
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return journalOf(root).value(QStringLiteral("epoch")).toInt() > firstEpoch; }, 5000));
    EXPECT_FALSE(
        statusOf(obs).value(QStringLiteral("effects")).toObject().value(QStringLiteral("cover")).toBool());

    // A privacy proposal is staged (its "prepared" record reaches the disk)
    // while execution is paused, and OBS dies before applying it. A pause
    // lasts at most 4 s, so it is renewed every second for as long as a
    // loaded machine takes to stage the proposal.
    QElapsedTimer sincePause;
    const auto keepPaused = [&] {
        obs.request(
            {{QStringLiteral("op"), QStringLiteral("pause-apply")}, {QStringLiteral("milliseconds"), 4000}});
        sincePause.start();
    };
    keepPaused();
    obs.request({{QStringLiteral("op"), QStringLiteral("fixture")},
                 {QStringLiteral("updateState"), false},
                 {QStringLiteral("privacyOnly"), true},
                 {QStringLiteral("id"), QStringLiteral("privacy-1")}});
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            if (sincePause.elapsed() > 1000)
                keepPaused();
            return journalOf(root).value(QStringLiteral("prepared")).toObject().value(QStringLiteral("id")) ==
                       QStringLiteral("privacy-1") &&
                   !ownershipOf(obs).value(QStringLiteral("busy")).toBool();
        },
        15000))
        << "the prepared record is on disk";
    keepPaused();
    EXPECT_FALSE(
        statusOf(obs).value(QStringLiteral("effects")).toObject().value(QStringLiteral("cover")).toBool())
        << "not applied yet";
    obs.kill();
    const QJsonObject staged = journalOf(root);
    ASSERT_TRUE(staged.contains(QStringLiteral("prepared"))) << "the journal file survived SIGKILL whole";

    ASSERT_TRUE(obs.start());
    EXPECT_EQ(recoveryReason(obs), QStringLiteral("prepared-unknown-HOLD"));
    const QJsonObject status = statusOf(obs);
    EXPECT_TRUE(status.value(QStringLiteral("hold")).toBool());
    EXPECT_TRUE(status.value(QStringLiteral("effects")).toObject().value(QStringLiteral("cover")).toBool())
        << "the interrupted privacy cover is put up";
    EXPECT_EQ(status.value(QStringLiteral("ownership"))
                  .toObject()
                  .value(QStringLiteral("recovered"))
                  .toObject()
                  .value(QStringLiteral("unknownCommand"))
                  .toString(),
              QStringLiteral("privacy-1"));
    EXPECT_GT(status.value(QStringLiteral("epoch")).toInt(), staged.value(QStringLiteral("epoch")).toInt());
    ASSERT_TRUE(
        test_support::waitUntil([&] { return !journalOf(root).contains(QStringLiteral("prepared")); }, 5000));
    EXPECT_TRUE(obs.stop());
}

TEST(OwnershipAcrossRuns, CorruptJournalGivesOwnershipUpAndStaysAsItWas) {
    QTemporaryDir root;
    // Cut off right after the colon of "binding": the schema number is there, but the text as a
    // whole is not valid JSON.
    const QByteArray corrupt = "{\"schema\":1,\"binding\":";
    {
        // The inner block ends the file's life before OBS starts, which closes it and puts its
        // bytes on disk.
        QFile file(root.filePath(QStringLiteral("native-ownership.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(corrupt);
    }
    ObsApp obs(root.path());
    ASSERT_TRUE(obs.start());
    EXPECT_EQ(recoveryReason(obs), QStringLiteral("corrupt-journal"));
    EXPECT_TRUE(ownershipOf(obs).value(QStringLiteral("failed")).toBool());
    ASSERT_TRUE(obs.waitForEvent("hold", 1, 5000));
    // The damaged document's own reason, never a failed write.
    EXPECT_EQ(holdReasons(obs), QStringList{QStringLiteral("corrupt-journal")});
    // The reply is not looked at. The status read afterwards must still show HOLD for the same
    // reason, so asking for AUTO neither lifts this HOLD nor relabels it.
    obs.request({{QStringLiteral("op"), QStringLiteral("resume")}});
    QJsonObject status = statusOf(obs);
    EXPECT_TRUE(status.value(QStringLiteral("hold")).toBool());
    EXPECT_EQ(status.value(QStringLiteral("holdReason")).toString(), QStringLiteral("corrupt-journal"));
    // The words mean "Start afresh": the operator's text has to name the way out that the test
    // takes further down.
    EXPECT_TRUE(
        status.value(QStringLiteral("holdReasonText")).toString().contains(QStringLiteral("Начать заново")));
    // OBS is stopped before the comparison, so a write made during shutdown would be noticed too.
    ASSERT_TRUE(obs.stop());
    EXPECT_EQ(test_support::readFile(root.filePath(QStringLiteral("native-ownership.json"))), corrupt)
        << "the plug-in never rewrites it on its own";

    // The way out from the dock: the document set aside, a new binding.
    ASSERT_TRUE(obs.start());
    ASSERT_FALSE(obs.statusOnceOwned().isEmpty());
    const QJsonObject reply = obs.request({{QStringLiteral("op"), QStringLiteral("start-afresh")}});
    EXPECT_EQ(reply.value(QStringLiteral("startAfresh")).toString(), QStringLiteral("started"));
    // The pattern finds the set-aside copies, and the filter keeps names that end in a hyphen and
    // three digits: "-042" at the end passes, "-42" does not.
    const QStringList kept =
        QDir(root.path())
            .entryList({QStringLiteral("native-ownership.json.set-aside-*")}, QDir::Files)
            .filter(QRegularExpression(QStringLiteral("-\\d{3}$")));
    // Exactly one copy, and a fatal check, because the next line takes the first entry of the
    // list.
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(test_support::readFile(root.filePath(kept.at(0))), corrupt) << "kept byte for byte";
    // Each poll sends "resume" again, so a request that is still refused is repeated until a reply
    // shows no hold or 5 s are over.
    EXPECT_TRUE(test_support::waitUntil(
        [&] {
            return !obs.request({{QStringLiteral("op"), QStringLiteral("resume")}}).value("hold").toBool();
        },
        5000))
        << "AUTO on the new binding";
    // The new journal has to carry over a restart like any other, and the run comes back in HOLD
    // although the one before it had reached AUTO.
    ASSERT_TRUE(obs.stop());
    ASSERT_TRUE(obs.start());
    EXPECT_EQ(recoveryReason(obs), QStringLiteral("settled-HOLD")) << "later starts recover";
    ASSERT_TRUE(obs.stop());
}
