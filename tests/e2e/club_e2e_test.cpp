// Club mode in the real OBS: the operator's own scene and audio, bound by
// UUID in integration-config.json, are prepared and taken under ownership.
#include "club_collection.hpp"
#include "build_paths.hpp"
#include "obs_app.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

using club_collection::kMusic;

TEST(ClubMode, BoundSourcesArePreparedAndOwned) {
    QTemporaryDir root;
    ObsApp obs(root.path());
    ASSERT_TRUE(club_collection::write(obs.home(), root.filePath(QStringLiteral("tone.wav"))));
    ASSERT_TRUE(club_collection::writeConfig(root.path()));

    ASSERT_TRUE(obs.start());
    ASSERT_TRUE(obs.waitForEvent("helper-ready", 1, 10000));
    QJsonObject status = obs.statusOnceOwned();
    ASSERT_FALSE(status.isEmpty());
    EXPECT_EQ(status.value("ownership").toObject().value("reason").toString(),
              QStringLiteral("new-binding-HOLD"));
    EXPECT_EQ(status.value("musicUUID").toString(), kMusic);
    QStringList names;
    for (const QJsonValue& input : status.value("effects").toObject().value("audio").toArray())
        names << input.toObject().value("name").toString();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Mic", "Music"}));
    EXPECT_TRUE(status.value("effects").toObject().value("filterPresent").toBool());
    for (const QJsonObject& hold : test_support::eventsNamed(obs.records(), QStringLiteral("hold")))
        EXPECT_NE(hold.value("reason").toString(), QStringLiteral("source-prepare-failed"));

    // The panel in club mode, with the setup button first.
    QThread::msleep(800);
    QDir().mkpath(QString::fromUtf8(build_paths::get("CH_E2E_ARTIFACTS")));
    const QString shot =
        QString::fromUtf8(build_paths::get("CH_E2E_ARTIFACTS")) + QStringLiteral("/club-mode-dock.png");
    QProcess::execute(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), shot});
    EXPECT_FALSE(QImage(shot).isNull());
    ASSERT_TRUE(obs.stop());

    // The graphic and the curtain now live in the operator's scene.
    const QJsonObject saved =
        QJsonDocument::fromJson(
            test_support::readFile(obs.home() +
                                   QStringLiteral("/.config/obs-studio/basic/scenes/Untitled.json")))
            .object();
    QStringList items;
    for (const QJsonValue& source : saved.value("sources").toArray())
        if (source.toObject().value("name") == QStringLiteral("Cameras"))
            for (const QJsonValue& item :
                 source.toObject().value("settings").toObject().value("items").toArray())
                items << item.toObject().value("name").toString();
    EXPECT_TRUE(items.contains("CH Probe Graphic")) << items.join(',').toStdString();
    EXPECT_TRUE(items.contains("CH Broadcast Night Cover")) << items.join(',').toStdString();
}
