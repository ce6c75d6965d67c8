// A controller in probe mode whose scripted helper is online and whose
// recovery is done and written, with the proposal and HOLD helpers the
// execution tests share.
#pragma once

#include "controller_fixture.hpp"

#include "ownership/journal.hpp"
#include "sources/source_bindings.hpp"

#include <QJsonObject>
#include <QStringList>

#include <obs.hpp>

class OnlineControllerTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        startController();
        ASSERT_TRUE(test_support::waitUntil([&] { return controller->isOnline(); }, 3000));
        ASSERT_TRUE(
            test_support::waitUntil([&] { return !own().reason.isEmpty() && !own().journal.busy(); }, 3000));
        ASSERT_FALSE(own().failed) << own().reason.toStdString();
        music = ch::musicSource();
        room = obs_get_source_by_name(ch::kProbeRoomName);
    }
    void TearDown() override {
        music = nullptr;
        room = nullptr;
        ControllerTest::TearDown();
    }

    ch::NativeOwnership& own() { return controller->ownershipDocument(); }
    // OBS closed and opened again: a new controller on the same root and the
    // same OBS objects, online and recovered.
    void restart() {
        music = nullptr;
        room = nullptr;
        controller->shutdown();
        controller.reset();
        ASSERT_TRUE(ch::OwnershipJournal::waitForWriters(5000));
        startController();
        ASSERT_TRUE(test_support::waitUntil([&] { return controller->isOnline(); }, 3000));
        ASSERT_TRUE(
            test_support::waitUntil([&] { return !own().reason.isEmpty() && !own().journal.busy(); }, 3000));
        music = ch::musicSource();
        room = obs_get_source_by_name(ch::kProbeRoomName);
    }
    // At night AUTO waits for the night on the program's picture: a few
    // frames after a start-up that put the cover back.
    // An operator's change made just before is handled first (it is posted
    // from libobs's signal), as it is long before a person presses AUTO.
    void resume() {
        ASSERT_TRUE(test_support::waitUntil([&] { return controller->pendingOperatorChanges() == 0; }, 3000));
        ASSERT_TRUE(test_support::waitUntil([&] { return !own().journal.busy(); }, 3000));
        test_support::waitUntil(
            [&] {
                controller->request({{"op", "resume"}});
                return !controller->inHold();
            },
            1000);
        ASSERT_FALSE(controller->inHold())
            << controller->status().value("autoRefused").toString().toStdString();
    }
    // A proposal of the current epoch that expires in a minute.
    QJsonObject proposal(const char* id, QJsonObject fields = {}) const {
        fields.insert("id", QString::fromUtf8(id));
        if (!fields.contains("epoch"))
            fields.insert("epoch", controller->currentEpoch());
        if (!fields.contains("expires"))
            fields.insert("expires", static_cast<double>(ch::nowMs() + 60000));
        return fields;
    }
    void propose(QJsonObject fields) {
        fields.insert("type", "propose");
        fields.insert("session", controller->helperSession());
        controller->message(fields);
    }
    QString lastEventOf(const QStringList& names) const {
        const QStringList all = test_support::eventNames(records());
        for (auto it = all.crbegin(); it != all.crend(); ++it)
            if (names.contains(*it))
                return *it;
        return {};
    }
    QStringList holdReasons() const {
        QStringList reasons;
        for (const QJsonObject& record : events("hold"))
            reasons << record.value("reason").toString();
        return reasons;
    }

    OBSSourceAutoRelease music, room;
};
