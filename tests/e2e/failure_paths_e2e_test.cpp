// Restarts that must not strand the operator, in the real OBS: after a first
// start whose preparation failed, and after the operator raised the music
// above 0 dB. (Club mode runs the helper in integration mode, which keeps its
// device token in the keyring: these run in the keyring session.)
#include "club_collection.hpp"
#include "obs_app.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cmath>
#include <functional>

namespace {

// Waits until recovery has left its outcome, and returns it.
QString recoveryReason(const ObsApp& obs) {
    QString reason;
    test_support::waitUntil(
        [&] {
            reason = obs.request(op("status"))
                         .value(QStringLiteral("ownership"))
                         .toObject()
                         .value(QStringLiteral("reason"))
                         .toString();
            return !reason.isEmpty();
        },
        10000);
    return reason;
}

QString collectionPath(const ObsApp& obs) {
    return obs.home() + QStringLiteral("/.config/obs-studio/basic/scenes/Untitled.json");
}

// Edits the saved scene collection (OBS closed).
bool editCollection(const ObsApp& obs, const std::function<void(QJsonArray& sources)>& edit) {
    QJsonObject collection = QJsonDocument::fromJson(test_support::readFile(collectionPath(obs))).object();
    QJsonArray sources = collection.value(QStringLiteral("sources")).toArray();
    edit(sources);
    collection.insert(QStringLiteral("sources"), sources);
    QFile file(collectionPath(obs));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(QJsonDocument(collection).toJson()) > 0;
}

} // namespace

// The operator already has a source called "CH Probe Graphic", one of the
// names the plug-in creates: the first start cannot prepare its sources.
TEST(Restarts, AFailedFirstPreparationDoesNotStrandLaterStarts) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    ASSERT_TRUE(club_collection::write(obs.home(), root.filePath(QStringLiteral("tone.wav"))));
    ASSERT_TRUE(editCollection(obs, [](QJsonArray& sources) {
        sources.append(QJsonObject{{"id", "color_source_v3"},
                                   {"versioned_id", "color_source_v3"},
                                   {"name", "CH Probe Graphic"},
                                   {"settings", QJsonObject{{"color", 4278190335.0}}}});
        for (QJsonValueRef source : sources)
            if (source.toObject().value(QStringLiteral("name")) == QStringLiteral("Intermission")) {
                QJsonObject scene = source.toObject();
                QJsonObject settings = scene.value(QStringLiteral("settings")).toObject();
                settings.insert(
                    QStringLiteral("items"),
                    QJsonArray{QJsonObject{{"name", "CH Probe Graphic"}, {"id", 1}, {"visible", true}}});
                settings.insert(QStringLiteral("id_counter"), 2);
                scene.insert(QStringLiteral("settings"), settings);
                source = scene;
            }
    }));
    ASSERT_TRUE(club_collection::writeConfig(root.path()));

    ASSERT_TRUE(obs.start());
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return holdReasons(obs).contains(QStringLiteral("source-prepare-failed")); }, 15000))
        << test_support::eventNames(obs.records()).join(QLatin1Char(',')).toStdString() << "\n"
        << obs.obsLog().right(3000).toStdString();
    test_support::waitUntil([] { return false; }, 500);
    EXPECT_FALSE(QFile::exists(root.filePath(QStringLiteral("native-ownership.json"))))
        << "a binding recorded over a failed preparation";
    EXPECT_TRUE(obs.request(op("resume")).value(QStringLiteral("hold")).toBool())
        << "AUTO with nothing owned";
    ASSERT_TRUE(obs.stop());
    EXPECT_FALSE(test_support::readFile(collectionPath(obs)).contains("ch-ownership-checkpoint"));

    // The operator renames their source; the next start is a first start,
    // the one after it a clean restart.
    ASSERT_TRUE(editCollection(obs, [](QJsonArray& sources) {
        for (QJsonValueRef source : sources)
            if (source.toObject().value(QStringLiteral("name")) == QStringLiteral("CH Probe Graphic")) {
                QJsonObject renamed = source.toObject();
                renamed.insert(QStringLiteral("name"), QStringLiteral("Club logo"));
                source = renamed;
            } else if (source.toObject().value(QStringLiteral("name")) == QStringLiteral("Intermission")) {
                QJsonObject scene = source.toObject();
                QJsonObject settings = scene.value(QStringLiteral("settings")).toObject();
                settings.insert(QStringLiteral("items"),
                                QJsonArray{QJsonObject{{"name", "Club logo"}, {"id", 1}, {"visible", true}}});
                scene.insert(QStringLiteral("settings"), settings);
                source = scene;
            }
    }));
    ASSERT_TRUE(obs.start());
    EXPECT_EQ(recoveryReason(obs), QStringLiteral("new-binding-HOLD"));
    ASSERT_TRUE(obs.stop());
    ASSERT_TRUE(obs.start());
    EXPECT_EQ(recoveryReason(obs), QStringLiteral("settled-HOLD"));
    EXPECT_FALSE(obs.request(op("status"))
                     .value(QStringLiteral("ownership"))
                     .toObject()
                     .value(QStringLiteral("failed"))
                     .toBool(true));
    // Nothing of the failed start stands in AUTO's way any more: all it
    // lacks is a followed game (this configuration names no game service
    // that answers).
    QJsonObject refused;
    EXPECT_TRUE(test_support::waitUntil(
        [&] {
            refused = obs.request(op("resume"));
            return refused.value(QStringLiteral("game")).toString() == QLatin1String("not-followed");
        },
        5000));
    EXPECT_TRUE(refused.value(QStringLiteral("hold")).toBool()) << "AUTO with no game followed";
    EXPECT_TRUE(refused.value(QStringLiteral("autoRefused"))
                    .toString()
                    .startsWith(QStringLiteral("AUTO не включён: от сервера игры ещё нет свежего состояния")))
        << refused.value(QStringLiteral("autoRefused")).toString().toStdString();
    ASSERT_TRUE(obs.stop());
}

// OBS's advanced audio properties go up to +26 dB: the operator's 1.5 is
// their own level, kept across a restart.
TEST(Restarts, MusicAboveZeroDecibelsSurvivesARestart) {
    QTemporaryDir root;
    ObsApp obs(root.path()); // probe mode, the real helper on fixtures
    ASSERT_TRUE(obs.start());
    EXPECT_EQ(recoveryReason(obs), QStringLiteral("new-binding-HOLD"));
    obs.request(op("manual", {{QStringLiteral("volume"), 1.5}}));
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return holdReasons(obs).contains(QStringLiteral("operator-volume")); }, 5000));
    EXPECT_DOUBLE_EQ(obs.request(op("status")).value(QStringLiteral("musicBaseline")).toDouble(), 1.5);
    ASSERT_TRUE(obs.stop());

    ASSERT_TRUE(obs.start());
    EXPECT_EQ(recoveryReason(obs), QStringLiteral("settled-HOLD"));
    const QJsonObject status = obs.request(op("status"));
    EXPECT_FALSE(
        status.value(QStringLiteral("ownership")).toObject().value(QStringLiteral("failed")).toBool(true));
    EXPECT_DOUBLE_EQ(status.value(QStringLiteral("musicBaseline")).toDouble(), 1.5);
    EXPECT_DOUBLE_EQ(status.value(QStringLiteral("volume")).toDouble(), 1.5);

    // Full gain is the operator's own level.
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return !obs.request(op("resume")).value(QStringLiteral("hold")).toBool(true); }, 5000));
    obs.request(op("fixture", {{QStringLiteral("updateState"), false}, {QStringLiteral("gain"), 0.5}}));
    EXPECT_TRUE(test_support::waitUntil(
        [&] {
            return std::abs(obs.request(op("status")).value(QStringLiteral("volume")).toDouble() - 0.75) <
                   1e-4;
        },
        5000));
    ASSERT_TRUE(obs.stop());
}
