// The club's source setup: the listing, the checks and the atomic rewrite of
// integration-config.json, and the dialog driven as a real modal widget.
#include "controller/controller.hpp"
#include "entry/panel.hpp"
#include "scene_fixture.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_setup.hpp"
#include "test_support.hpp"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <memory>

using namespace ch;

namespace {

// The empty bindings object selects club mode with nothing chosen. The other keys are there so
// that a save can be checked for leaving them in place.
const char* kConfig = R"({"backendURL":"https://example.invalid","bindings":{},"gameId":"g-1",
                          "keychainAccount":"device-1","layout":"player-row-v1"})";

// A club's OBS: a camera scene, an empty second scene, music, two
// microphones and a picture without audio.
class SourceSetupTest : public SceneTest {
protected:
    // The media files must exist before the sources that point at them, and the bindings are
    // loaded last, when the club's sources are already present.
    void SetUp() override {
        SceneTest::SetUp();
        writeWav("tone.wav");
        writePng("still.png");
        other = obs_scene_create("Intermission");
        cameras = obs_scene_create("Cameras");
        music = audioInput("Music");
        mic1 = audioInput("Mic 1");
        mic2 = audioInput("Mic 2");
        OBSDataAutoRelease image = obs_data_create();
        // The picture has a real file, so it is a working source that is unsuitable just for
        // lacking audio.
        obs_data_set_string(image, "file", (root + QStringLiteral("/still.png")).toUtf8().constData());
        picture = obs_source_create("image_source", "Picture", image, nullptr);
        loadBindings(kConfig);
    }
    void TearDown() override {
        // Fixture members are destroyed after TearDown, which would be too late: the base class
        // fails the test if a source is still referenced. Assigning null releases each reference
        // now.
        for (OBSSourceAutoRelease* s : {&music, &mic1, &mic2, &picture})
            *s = nullptr;
        other = nullptr;
        cameras = nullptr;
        SceneTest::TearDown();
    }
    // Creates a source with an audio output that plays the silent WAV. The caller owns the
    // returned reference, and a fixture member holding it must be cleared in TearDown.
    OBSSourceAutoRelease audioInput(const char* name) {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "local_file",
                            (root + QStringLiteral("/tone.wav")).toUtf8().constData());
        return obs_source_create("ffmpeg_source", name, settings, nullptr);
    }
    static QString uuid(obs_source_t* s) { return sourceUuid(s); }
    // A scene is identified by the UUID of its underlying source, the same value that the
    // configuration stores.
    QString scene(obs_scene_t* s) const { return sourceUuid(obs_scene_get_source(s)); }
    // Builds the object with exactly the three keys that a save writes, so that a saved binding
    // can be compared as a whole. Nothing is checked here, which lets tests build invalid choices
    // too.
    QJsonObject bindings(const QString& sceneId, const QString& musicId, const QStringList& audio) const {
        return {{"sceneUUID", sceneId},
                {"musicUUID", musicId},
                {"audioUUIDs", QJsonArray::fromStringList(audio)}};
    }
    QString configPath() const { return root + QStringLiteral("/integration-config.json"); }
    // Reads the file anew on each call, so comparing two results shows whether it changed on disk.
    QByteArray configText() const { return test_support::readFile(configPath()); }
    QJsonObject config() const { return QJsonDocument::fromJson(configText()).object(); }
    // Replaces the file without loading the bindings again, unlike loadBindings. The listing and
    // the save look at the file itself, so they see the new text at once.
    void writeConfig(const QByteArray& text) {
        QFile file(configPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    OBSSceneAutoRelease other, cameras;
    OBSSourceAutoRelease music, mic1, mic2, picture;
};

TEST_F(SourceSetupTest, ListsScenesAudioInputsAndTheCurrentBinding) {
    // The listing combines the sources that exist in OBS now with the binding stored in the
    // configuration file.
    const QJsonObject listing = availableSourceSetup();
    QStringList scenes, inputs;
    for (const QJsonValue& v : listing.value("scenes").toArray())
        scenes << v.toObject().value("name").toString();
    for (const QJsonValue& v : listing.value("inputs").toArray())
        inputs << v.toObject().value("name").toString();
    // Sorted so that the comparison does not depend on the order in which OBS lists its sources.
    scenes.sort();
    inputs.sort();
    EXPECT_EQ(scenes, (QStringList{"Cameras", "Intermission"}));
    EXPECT_EQ(inputs, (QStringList{"Mic 1", "Mic 2", "Music"})) << "the picture has no audio";
    // The stored binding is handed back as it stands, here the empty object from kConfig.
    EXPECT_EQ(listing.value("current"), QJsonValue(QJsonObject()));

    writeConfig(R"({"layout":"player-row-v1"})");
    // A configuration without bindings leaves the key out altogether.
    EXPECT_FALSE(availableSourceSetup().contains("current"));
    // With no file, the key is present and holds null. A missing key would read as undefined, for
    // which isNull is false, so the check below tells the two cases apart.
    QFile::remove(configPath());
    EXPECT_TRUE(availableSourceSetup().value("current").isNull());
}

// Goes through the rejected choices first and a good one afterwards, so the unchanged file also
// proves that no rejected choice left a trace for the later save.
TEST_F(SourceSetupTest, SaveChecksTheChoiceAndRewritesOnlyTheBindings) {
    struct Case {
        const char* name;
        QJsonObject bindings;
        int code;
    };
    const QString cams = scene(cameras);
    // Each row spoils one part of an otherwise usable choice, so a row that was accepted would
    // point to the one check that failed. In the second row the other microphone takes the audio
    // place, since the first is used as the scene.
    const Case invalid[] = {
        {"no microphone", bindings(cams, uuid(music), {}), kSetupInvalid},
        {"a scene that is an input", bindings(uuid(mic1), uuid(music), {uuid(mic2)}), kSetupInvalid},
        {"a picture as microphone", bindings(cams, uuid(music), {uuid(picture)}), kSetupInvalid},
        {"a picture as music", bindings(cams, uuid(picture), {uuid(mic1)}), kSetupInvalid},
        {"an unknown source", bindings(cams, uuid(music), {"00000000-0000-0000-0000-000000000000"}),
         kSetupInvalid},
        {"audio not a list",
         {{"sceneUUID", cams}, {"musicUUID", uuid(music)}, {"audioUUIDs", uuid(mic1)}},
         kSetupInvalid},
    };
    // Taken as raw bytes, so even a rewrite with the same content but other formatting would be
    // noticed.
    const QByteArray before = configText();
    for (const Case& c : invalid) {
        // Adds the row's name to any failure reported inside the loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(saveSourceSetup(c.bindings), c.code);
        EXPECT_EQ(configText(), before);
    }

    const QJsonObject chosen = bindings(cams, uuid(music), {uuid(mic1), uuid(mic2)});
    ASSERT_EQ(saveSourceSetup(chosen), kSetupSaved);
    const QJsonObject saved = config();
    // Arrays compare in order, so the microphones must be stored in the order in which they were
    // passed.
    EXPECT_EQ(saved.value("bindings").toObject(), chosen);
    for (const char* key : {"backendURL", "gameId", "keychainAccount", "layout"})
        EXPECT_TRUE(saved.contains(key)) << key;
    // Qt's indented JSON puts four spaces before a top-level key, which is what the pattern looks
    // for; compact output would have no line breaks.
    EXPECT_TRUE(configText().contains("\n    \"bindings\"")) << "written indented";

    // No ownership document yet: any valid binding may replace it.
    ASSERT_EQ(saveSourceSetup(bindings(cams, uuid(mic2), {uuid(mic1)})), kSetupSaved);
}

// Once native-ownership.json exists, a different binding is refused even if all its sources are
// valid. The existence of the document is enough here: its content is an empty object.
TEST_F(SourceSetupTest, OwnershipDocumentFixesTheBinding) {
    const QJsonObject chosen = bindings(scene(cameras), uuid(music), {uuid(mic1)});
    // Saved before the document is created, as there has to be a binding for it to hold in place.
    ASSERT_EQ(saveSourceSetup(chosen), kSetupSaved);
    QFile ownership(root + QStringLiteral("/native-ownership.json"));
    ASSERT_TRUE(ownership.open(QIODevice::WriteOnly));
    ownership.write("{}");
    ownership.close();

    const QByteArray before = configText();
    // The second microphone is a valid choice, so the result is the code for a fixed binding and
    // not the one for an invalid choice.
    EXPECT_EQ(saveSourceSetup(bindings(scene(cameras), uuid(music), {uuid(mic2)})), kSetupBindingFixed);
    EXPECT_EQ(configText(), before) << "unchanged, byte for byte";
    // The new choice is compared with the stored one, so repeating it does not count as a change.
    EXPECT_EQ(saveSourceSetup(chosen), kSetupSaved) << "the same binding may be saved again";
}

// The choice itself is valid throughout, so the error can come from the configuration file alone:
// first valid JSON that is not an object, then text that is no JSON, then no file.
TEST_F(SourceSetupTest, UnreadableConfigurationIsAnError) {
    const QJsonObject chosen = bindings(scene(cameras), uuid(music), {uuid(mic1)});
    writeConfig("[1,2]");
    EXPECT_EQ(saveSourceSetup(chosen), kSetupIoFailed);
    writeConfig("not json");
    EXPECT_EQ(saveSourceSetup(chosen), kSetupIoFailed);
    QFile::remove(configPath());
    EXPECT_EQ(saveSourceSetup(chosen), kSetupIoFailed);
    // A failed save must not create a new configuration, which would lack the other keys.
    EXPECT_FALSE(QFile::exists(configPath()));
}

// --- the dialog -------------------------------------------------------------

// Runs the club setup dialog and lets `onDialog` work the dialog; returns the
// text of the message box that follows (empty when none).
class SetupDialogTest : public SourceSetupTest {
protected:
    // The operator answers a question (Yes or No) with `answer`.
    QString runDialog(const std::function<void(QDialog&)>& onDialog, bool answer = true) {
        // openClubSetup blocks while its windows are open, so the test cannot act after calling
        // it. A timer running in the modal event loop works whichever window is on top at each
        // tick.
        QString message;
        // The timer keeps ticking, so without this flag a later tick could work the same dialog a
        // second time while it is still open.
        bool dialogSeen = false;
        QTimer driver;
        driver.setInterval(20);
        QObject::connect(&driver, &QTimer::timeout, [&] {
            // Null when no modal window is open; both casts then give null and the tick does
            // nothing.
            QWidget* modal = QApplication::activeModalWidget();
            // Tested before QDialog, because a message box is a QDialog too and would otherwise be
            // passed to the callback.
            if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                // A box without a Yes button returns null here, which is how a question is told
                // from a plain notice.
                if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
                    questions << box->text();
                    (answer ? yes : box->button(QMessageBox::No))->click();
                    // Leaves before the notice is recorded, so the text of a question never ends
                    // up in the returned message.
                    return;
                }
                // A later notice replaces an earlier one, so the caller receives the last text
                // shown.
                message = box->text();
                box->button(QMessageBox::Ok)->click();
            } else if (auto* dialog = qobject_cast<QDialog*>(modal); dialog && !dialogSeen) {
                dialogSeen = true;
                onDialog(*dialog);
            }
        });
        // Has to start before the next call, which does not return until the dialog and the boxes
        // after it are closed.
        driver.start();
        openClubSetup(nullptr, controller.get());
        return message;
    }
    static QListWidgetItem* row(QListWidget* list, const QString& name) {
        // Null when the list has no such row, since value falls back to a default for an index out
        // of range.
        return list->findItems(name, Qt::MatchExactly).value(0);
    }

    void SetUp() override {
        SourceSetupTest::SetUp();
        // Created after the base setup, when the root is known and the sources and configuration
        // are in place.
        controller = std::make_unique<Controller>(root);
    }
    void TearDown() override {
        // Destroyed first, so the controller is gone before the sources are removed and checked
        // for leftover references.
        controller.reset();
        SourceSetupTest::TearDown();
    }
    std::unique_ptr<Controller> controller;
    QStringList questions; // the questions the dialog asked, in order
};

TEST_F(SetupDialogTest, PreselectsTheBindingAndSavesTheChoiceWithoutTheMusic) {
    // Binds the second microphone as music, so the preselection checked below differs from what
    // the names suggest. The dialog takes it from the file, as the bindings are not loaded again.
    ASSERT_EQ(saveSourceSetup(bindings(scene(cameras), uuid(mic2), {uuid(mic1)})), kSetupSaved);
    const QString message = runDialog([&](QDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Настройка Corvidhall Broadcast"));
        QStringList labels;
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            labels << label->text();
        EXPECT_EQ(labels, (QStringList{"Сцена с камерами", "Музыкальный источник",
                                       "Микрофоны и прочий звук: отключать ночью"}));
        auto* scenes = dialog.findChild<QComboBox*>("scenes");
        auto* musicList = dialog.findChild<QComboBox*>("music");
        auto* mutes = dialog.findChild<QListWidget*>("mutes");
        EXPECT_EQ(scenes->currentText(), "Cameras") << "the bound scene, not the first";
        EXPECT_EQ(musicList->currentText(), "Mic 2");
        EXPECT_EQ(mutes->count(), 3) << "every audio input, the music one included";
        EXPECT_EQ(row(mutes, "Mic 1")->checkState(), Qt::Checked);
        // Its row is unticked because the stored audio list holds the first microphone alone.
        EXPECT_EQ(row(mutes, "Music")->checkState(), Qt::Unchecked);

        // The operator picks "Music" as music and ticks every row.
        musicList->setCurrentIndex(musicList->findText("Music"));
        // This ticks the music's own row as well, which the saved list must then leave out.
        for (int i = 0; i < mutes->count(); ++i)
            mutes->item(i)->setCheckState(Qt::Checked);
        dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(message,
              QStringLiteral("Сохранено. Закройте и снова откройте OBS. Затем свяжите настоящую игру на "
                             "сайте и включите AUTO."));
    // The ticked rows in list order, without the music.
    QStringList ticked;
    // The expected list is built from the listing and not from fixed names, so the test follows
    // the order OBS gives. Of the three inputs, two remain once the music is skipped.
    for (const QJsonValue& input : availableSourceSetup().value("inputs").toArray())
        if (input.toObject().value("uuid").toString() != uuid(music))
            ticked << input.toObject().value("uuid").toString();
    EXPECT_EQ(config().value("bindings").toObject(), bindings(scene(cameras), uuid(music), ticked));
    const auto holds = test_support::eventsNamed(
        test_support::readRecords(root + QStringLiteral("/native.jsonl")), QStringLiteral("hold"));
    // The direct save at the top of the test writes no hold event, so the single one comes from
    // saving through the dialog.
    ASSERT_EQ(holds.size(), 1u);
    EXPECT_EQ(holds[0].value("reason").toString(), "operator-bindings-prepared");
}

// A new camera scene once an ownership document exists: the dialog asks to
// set the document aside; No changes nothing, Yes keeps the document under
// another name and saves the new choice.
TEST_F(SetupDialogTest, OtherSourcesOnceOwnedSetTheDocumentAsideWhenTheOperatorAgrees) {
    const QJsonObject first = bindings(scene(cameras), uuid(music), {uuid(mic1)});
    ASSERT_EQ(saveSourceSetup(first), kSetupSaved);
    {
        QFile ownership(root + QStringLiteral("/native-ownership.json"));
        ASSERT_TRUE(ownership.open(QIODevice::WriteOnly));
        // Distinct content, so the document can be recognised later under its new name.
        ownership.write("{\"schema\":1}");
    }
    // Shared by both runs. It works the second time because answering No leaves the first
    // microphone bound, so the dialog opens in the same state again.
    const auto pickMic2 = [&](QDialog& dialog) {
        auto* mutes = dialog.findChild<QListWidget*>("mutes");
        row(mutes, "Mic 1")->setCheckState(Qt::Unchecked);
        row(mutes, "Mic 2")->setCheckState(Qt::Checked);
        dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    };

    // After No, the operator still gets a notice, and it is the one for a fixed binding.
    EXPECT_EQ(runDialog(pickMic2, false), sourceSetupMessage(kSetupBindingFixed));
    EXPECT_EQ(questions.size(), 1);
    EXPECT_EQ(config().value("bindings").toObject(), first) << "No: nothing changed";
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/native-ownership.json")));

    // Questions accumulate over the runs of a test, so the list is emptied before counting those
    // of the second run.
    questions.clear();
    EXPECT_EQ(runDialog(pickMic2, true), sourceSetupMessage(kSetupSaved));
    EXPECT_EQ(questions.size(), 1);
    EXPECT_EQ(config().value("bindings").toObject(), bindings(scene(cameras), uuid(music), {uuid(mic2)}));
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/native-ownership.json")));
    // The new name ends in a varying suffix, so the file is found by pattern, and exactly one
    // match is expected.
    const QStringList kept =
        QDir(root).entryList({QStringLiteral("native-ownership.json.set-aside-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    // The old document keeps its content; only its name changes.
    EXPECT_EQ(test_support::readFile(root + QLatin1Char('/') + kept.at(0)), QByteArray("{\"schema\":1}"));
    QStringList reasons;
    for (const QJsonObject& hold : test_support::eventsNamed(
             test_support::readRecords(root + QStringLiteral("/native.jsonl")), QStringLiteral("hold")))
        reasons << hold.value("reason").toString();
    // The order matters: setting the document aside is recorded first and the new binding after
    // it. The run answered with No adds no entry.
    EXPECT_EQ(reasons, (QStringList{"operator-start-afresh", "operator-bindings-prepared"}));
}

TEST_F(SetupDialogTest, OnlyTheMusicTickedIsRefusedAndGoneSourcesFallBackToTheFirst) {
    ASSERT_EQ(saveSourceSetup(bindings(scene(cameras), uuid(mic2), {uuid(mic1)})), kSetupSaved);
    const QJsonObject before = config();
    obs_source_remove(mic2); // the bound music no longer exists
    // Drops the test's own reference so that the removed source can really disappear. Clearing it
    // once more in TearDown does no harm.
    mic2 = nullptr;
    const QString message = runDialog([&](QDialog& dialog) {
        auto* musicList = dialog.findChild<QComboBox*>("music");
        auto* mutes = dialog.findChild<QListWidget*>("mutes");
        // The stored music UUID matches no entry any more, so the dialog falls back to the first
        // one instead of showing an empty choice.
        EXPECT_EQ(musicList->currentIndex(), 0);
        musicList->setCurrentIndex(musicList->findText("Music"));
        // With this row off and just the music ticked, the audio list is empty once the music has
        // been taken out, and the choice is refused as having no other source.
        row(mutes, "Mic 1")->setCheckState(Qt::Unchecked);
        row(mutes, "Music")->setCheckState(Qt::Checked);
        dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(message, QStringLiteral("Выберите сцену, музыку и хотя бы один другой звуковой источник."));
    // The file still names the source that no longer exists: opening the dialog does not repair
    // the stored binding.
    EXPECT_EQ(config(), before);

    // Cancel does nothing at all.
    EXPECT_EQ(runDialog([](QDialog& dialog) { dialog.reject(); }), QString());
    // Cancelling shows no message box, so the helper returns its empty string, and the stored
    // configuration remains as it was.
    EXPECT_EQ(config(), before);
    // Neither the refused choice nor the cancelled dialog may leave a hold event behind.
    EXPECT_TRUE(test_support::eventsNamed(test_support::readRecords(root + QStringLiteral("/native.jsonl")),
                                          QStringLiteral("hold"))
                    .empty());
}

// Each result code's message, as the operator reads it.
TEST(SourceSetupMessages, EveryCodeHasItsRussianText) {
    // The texts are spelled out in full because the dialog tests partly compare against
    // sourceSetupMessage itself and would not notice a changed wording. No fixture is needed, as
    // the function depends on the code alone.
    EXPECT_EQ(
        sourceSetupMessage(kSetupSaved),
        QStringLiteral("Сохранено. Закройте и снова откройте OBS. Затем свяжите настоящую игру на сайте и "
                       "включите AUTO."));
    EXPECT_EQ(sourceSetupMessage(kSetupInvalid),
              QStringLiteral("Выберите сцену, музыку и хотя бы один другой звуковой источник."));
    EXPECT_EQ(sourceSetupMessage(kSetupBindingFixed),
              QStringLiteral("Источники не изменены: журнал владения хранит прежние. Чтобы выбрать другие, "
                             "согласитесь отложить журнал."));
    EXPECT_EQ(sourceSetupMessage(kSetupIoFailed), QStringLiteral("Не удалось сохранить настройку."));
}

} // namespace
