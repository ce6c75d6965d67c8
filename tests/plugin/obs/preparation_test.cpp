#include "frontend_standin.hpp"
#include "obs_environment.hpp"
#include "night/curtain.hpp"
#include "obs/obs-compat.hpp"
#include "scene_fixture.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_preparation.hpp"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace ch;

namespace {

// Ends up in the graphic's address as the path segment between the port and index.html.
const QString kCap = QStringLiteral("cap-0123456789abcdefghijklmnopqr");

// Reads the address from the live source rather than from anything prepareSources returns. Both
// lookups hand over a new reference, so both are held in auto-release wrappers; a leaked one would
// fail the fixture's teardown.
QString graphicUrl() {
    OBSSourceAutoRelease graphic = obs_get_source_by_name(kProbeGraphicName);
    OBSDataAutoRelease settings = obs_source_get_settings(graphic);
    return QString::fromUtf8(obs_data_get_string(settings, "url"));
}

// integration-config.json binding the scene, the music and one microphone.
QByteArray clubConfig(obs_scene_t* scene, obs_source_t* music, obs_source_t* mic) {
    // The UUIDs are taken from the live sources, so the configuration matches what the test has
    // just created. A scene has its UUID on its underlying source, hence the conversion.
    return QJsonDocument(
               QJsonObject{
                   {QStringLiteral("bindings"),
                    QJsonObject{{QStringLiteral("sceneUUID"), sourceUuid(obs_scene_get_source(scene))},
                                {QStringLiteral("musicUUID"), sourceUuid(music)},
                                {QStringLiteral("audioUUIDs"), QJsonArray{sourceUuid(mic)}}}}})
        .toJson();
}

// What OBS's window does with every item added to a scene it shows: selects
// it and deselects the others, as if the operator had just picked it.
bool selectOnly(obs_scene_t*, obs_sceneitem_t* item, void* added) {
    // Enumerating a scene lists its top-level items, so a group has to be entered separately to
    // reach the items inside it.
    if (obs_sceneitem_is_group(item))
        obs_sceneitem_group_enum_items(item, selectOnly, added);
    // The added item compares equal and becomes selected; the other items reached, the group
    // itself included, are deselected.
    obs_sceneitem_select(item, item == added);
    return true;
}

// Handler for the scene's item_add signal. The scene is derived from the item, so no user data is
// needed and the first argument stays unused.
void selectAdded(void*, calldata_t* params) {
    auto* item = static_cast<obs_sceneitem_t*>(calldata_ptr(params, "item"));
    obs_scene_enum_items(obs_sceneitem_get_scene(item), selectOnly, item);
}

} // namespace

// Runs preparation twice on the same collection, with operator changes in between, to separate
// what is set at creation from what is renewed on a later run.
TEST_F(SceneTest, ProbePreparationOnAnEmptyCollectionAndAgain) {
    writeWav("tone.wav");
    writeWav("room-tone.wav");
    writePng("color-fixture.png");
    ASSERT_TRUE(prepareSources(root, 4100, kCap));

    // This reference is kept through the second preparation, so the later checks look at the same
    // scene object.
    OBSSourceAutoRelease scene = source(kProbeSceneName);
    ASSERT_TRUE(scene);
    EXPECT_TRUE(sources_internal::owned(scene));
    // The list runs from bottom to top: the picture lies under everything and the curtain, added
    // last, covers all the others.
    EXPECT_EQ(itemNames(obs_scene_from_source(scene)),
              (QStringList{QString::fromUtf8(kProbeColorName), QString::fromUtf8(kProbeMusicName),
                           QString::fromUtf8(kProbeRoomName), QString::fromUtf8(kProbeGraphicName),
                           QString::fromUtf8(kNightCoverName)}));
    OBSSourceAutoRelease program = obs_frontend_get_current_scene();
    EXPECT_EQ(program.Get(), scene.Get()) << "the first preparation puts the probe on program";
    EXPECT_EQ(frontend_standin::saveCount(), 1);
    // The temporary wrapper releases its reference at the end of the statement. The room starts
    // muted while the music starts audible.
    EXPECT_TRUE(obs_source_muted(OBSSourceAutoRelease(source(kProbeRoomName))));
    EXPECT_FALSE(obs_source_muted(OBSSourceAutoRelease(source(kProbeMusicName))));
    // The curtain is placed in the scene but hidden, so preparing alone does not cover the
    // picture.
    EXPECT_FALSE(obs_sceneitem_visible(item(scene, kNightCoverName)));
    // The test never writes this image; preparation puts it in the root for the curtain to show.
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/night-curtain.png")));
    EXPECT_EQ(graphicUrl(), QStringLiteral("http://127.0.0.1:4100/") + kCap + QStringLiteral("/index.html"));
    {
        OBSSourceAutoRelease graphic = source(kProbeGraphicName);
        OBSDataAutoRelease settings = obs_source_get_settings(graphic);
        EXPECT_EQ(obs_data_get_int(settings, "width"), 1280);
        EXPECT_TRUE(obs_data_get_bool(settings, "shutdown"));
        EXPECT_STREQ(obs_source_get_id(graphic), "browser_source");
    }

    // The operator unmutes the room, raises the picture and switches program.
    obs_source_set_muted(OBSSourceAutoRelease(source(kProbeRoomName)), false);
    // The list is now music, room, graphic, curtain, picture, which makes the order check after
    // the second run meaningful.
    obs_sceneitem_set_order(item(scene, kProbeColorName), OBS_ORDER_MOVE_TOP);
    OBSSceneAutoRelease other = obs_scene_create("Operator scene");
    // With another scene on program, a second run that switched program again would be noticed.
    obs_frontend_set_current_scene(obs_scene_get_source(other));

    // Same root and path segment but a new port, as when the local server comes back on 4200
    // instead of 4100.
    ASSERT_TRUE(prepareSources(root, 4200, kCap));
    EXPECT_FALSE(obs_source_muted(OBSSourceAutoRelease(source(kProbeRoomName)))) << "not muted again";
    // Unlike the mute state, the stacking order is restored: the picture is first, that is at the
    // bottom, again.
    EXPECT_EQ(itemNames(obs_scene_from_source(scene)).first(), QString::fromUtf8(kProbeColorName));
    EXPECT_EQ(itemNames(obs_scene_from_source(scene)).size(), 5) << "nothing added twice";
    // Program is put on the probe scene by the first preparation; the second leaves the operator's
    // choice.
    EXPECT_EQ(OBSSourceAutoRelease(obs_frontend_get_current_scene()).Get(), obs_scene_get_source(other));
    EXPECT_EQ(graphicUrl(), QStringLiteral("http://127.0.0.1:4200/") + kCap + QStringLiteral("/index.html"));
    EXPECT_EQ(frontend_standin::saveCount(), 2);
}

TEST_F(SceneTest, ProbePreparationWithOnlyTheToneOrNoMediaAtAll) {
    // No media: the music source points at the missing tone; still complete.
    ASSERT_TRUE(prepareSources(root, 4100, kCap));
    OBSSourceAutoRelease scene = source(kProbeSceneName);
    // The room and the picture are left out when their files are missing, while the music, graphic
    // and curtain do not depend on a file being there.
    EXPECT_EQ(itemNames(obs_scene_from_source(scene)),
              (QStringList{QString::fromUtf8(kProbeMusicName), QString::fromUtf8(kProbeGraphicName),
                           QString::fromUtf8(kNightCoverName)}));
    // The picture appears later: the next preparation adds it at the bottom.
    writePng("color-fixture.png");
    // A newly added item lands on top of a scene by default, so finding the picture first shows
    // that it was moved down below the existing items.
    ASSERT_TRUE(prepareSources(root, 4100, kCap));
    EXPECT_EQ(itemNames(obs_scene_from_source(scene)).first(), QString::fromUtf8(kProbeColorName));
}

// Covers three refusals that differ in how far they get: bad arguments and a foreign scene stop
// everything, whereas a foreign music source costs just its own item.
TEST_F(SceneTest, ProbePreparationRefusesWhatIsNotOurs) {
    // Bad arguments: nothing touched, nothing saved.
    EXPECT_FALSE(prepareSources(root, 0, kCap));
    EXPECT_FALSE(prepareSources(root, 4100, QString()));
    EXPECT_FALSE(source(kProbeSceneName));
    EXPECT_EQ(frontend_standin::saveCount(), 0);

    // The operator's own scene named "CH Probe".
    {
        // It has the expected name but no owner marker, so the name alone is not enough for
        // preparation to use it.
        OBSSceneAutoRelease foreign = obs_scene_create(kProbeSceneName);
        EXPECT_FALSE(prepareSources(root, 4100, kCap));
        EXPECT_TRUE(itemNames(foreign).isEmpty());
        EXPECT_EQ(frontend_standin::saveCount(), 0);
        // The name has to be free again, because the last part of the test expects preparation to
        // create its own scene under it.
        obs_source_remove(obs_scene_get_source(foreign));
    }
    // libobs finishes destroying sources on another thread, so the foreign scene can outlive the
    // block above. Going on at once could meet the old scene and be refused for the wrong reason.
    ASSERT_TRUE(test_support::waitForNoSources(5000));

    // A foreign music source: the rest is still prepared and saved, but false.
    OBSDataAutoRelease settings = obs_data_create();
    // Right kind and right name, but without the marker; only ownership can be the cause of the
    // refusal.
    OBSSourceAutoRelease foreignMusic =
        obs_source_create("ffmpeg_source", kProbeMusicName, settings, nullptr);
    EXPECT_FALSE(prepareSources(root, 4100, kCap));
    OBSSourceAutoRelease scene = source(kProbeSceneName);
    ASSERT_TRUE(scene);
    // The foreign source is not put into the scene either, yet the graphic is, and the result is
    // saved once although the call returned false.
    EXPECT_FALSE(item(scene, kProbeMusicName));
    EXPECT_TRUE(item(scene, kProbeGraphicName));
    EXPECT_EQ(frontend_standin::saveCount(), 1);

    // A foreign curtain source is never adopted.
    OBSSourceAutoRelease coverless = source(kNightCoverName);
    EXPECT_EQ(ownerMarker(coverless), QString::fromUtf8(kNightMarker));
}

TEST_F(SceneTest, ClubPreparationPlacesTheGraphicAndCurtainOverTheCanvas) {
    OBSSceneAutoRelease cameras = obs_scene_create("Cameras");
    OBSDataAutoRelease empty = obs_data_create();
    OBSSourceAutoRelease music = obs_source_create("ffmpeg_source", "Music", empty, nullptr);
    OBSSourceAutoRelease mic = obs_source_create("ffmpeg_source", "Mic", empty, nullptr);
    OBSSourceAutoRelease picture = obs_source_create("image_source", "Logo", empty, nullptr);
    // Rebuilds the configuration with the same scene and microphone, so the music source is the
    // one thing that varies between the two attempts.
    auto bindings = [&](obs_source_t* musicSource) { return clubConfig(cameras, musicSource, mic); };

    // Music bound to a picture: unusable, nothing created.
    loadBindings(bindings(picture).constData());
    EXPECT_FALSE(prepareSources(root, 4100, kCap));
    EXPECT_FALSE(source(kProbeGraphicName));
    EXPECT_FALSE(source(kNightCoverName));

    // The temporary byte array lives until the end of the statement, which is long enough for
    // loadBindings to write its text to the file.
    loadBindings(bindings(music).constData());
    ASSERT_TRUE(prepareSources(root, 4100, kCap));
    // These item pointers are borrowed from the scene. They stay usable below because the scene
    // keeps both items for the rest of the test.
    obs_sceneitem_t* graphicItem = item(obs_scene_get_source(cameras), kProbeGraphicName);
    obs_sceneitem_t* curtainItem = item(obs_scene_get_source(cameras), kNightCoverName);
    ASSERT_TRUE(graphicItem && curtainItem);
    // Both items must fill the canvas: position 0 with stretch bounds of 1280 by 720 scales a
    // source of any size to the full picture.
    for (obs_sceneitem_t* placed : {graphicItem, curtainItem}) {
        obs_transform_info info{};
        obs_sceneitem_get_info2(placed, &info);
        EXPECT_EQ(info.bounds_type, OBS_BOUNDS_STRETCH);
        EXPECT_FLOAT_EQ(info.bounds.x, 1280);
        EXPECT_FLOAT_EQ(info.bounds.y, 720);
        EXPECT_FLOAT_EQ(info.pos.x, 0);
    }
    EXPECT_TRUE(obs_sceneitem_visible(graphicItem));
    EXPECT_FALSE(obs_sceneitem_visible(curtainItem));
    EXPECT_EQ(OBSSourceAutoRelease(obs_frontend_get_current_scene()).Get(), nullptr) << "program untouched";

    // The operator moves the graphic and tunes it; a new helper port arrives.
    vec2 moved;
    // Any position other than the initial 0 would do; it shows whether the next run resets the
    // transform.
    vec2_set(&moved, 50, 60);
    obs_sceneitem_set_pos(graphicItem, &moved);
    {
        // Changes the width from outside, as the source's properties window would, so the next run
        // has an operator setting to preserve.
        OBSSourceAutoRelease graphic = source(kProbeGraphicName);
        OBSDataAutoRelease settings = obs_source_get_settings(graphic);
        obs_data_set_int(settings, "width", 1920);
        obs_source_update(graphic, settings);
    }
    // Of the graphic's state checked here, the address follows the new port 4300, while the
    // position 50 and the width 1920 survive.
    ASSERT_TRUE(prepareSources(root, 4300, kCap));
    vec2 pos;
    obs_sceneitem_get_pos(graphicItem, &pos);
    EXPECT_FLOAT_EQ(pos.x, 50);
    EXPECT_EQ(graphicUrl(), QStringLiteral("http://127.0.0.1:4300/") + kCap + QStringLiteral("/index.html"));
    OBSSourceAutoRelease graphic = source(kProbeGraphicName);
    OBSDataAutoRelease settings = obs_source_get_settings(graphic);
    EXPECT_EQ(obs_data_get_int(settings, "width"), 1920);

    // The graphic's visibility follows the "visible" command; reload is harmless.
    setGraphicVisible(false);
    // The command acts on the scene item that preparation placed, so the pointer obtained earlier
    // sees the change.
    EXPECT_FALSE(obs_sceneitem_visible(graphicItem));
    reloadGraphic();
}

// Imitates the OBS window, which changes the selection on each added item, and checks that
// preparation puts the operator's selection back.
TEST_F(SceneTest, ClubPreparationLeavesTheOperatorsSelectionAlone) {
    OBSSceneAutoRelease cameras = obs_scene_create("Cameras");
    OBSDataAutoRelease empty = obs_data_create();
    OBSSourceAutoRelease music = obs_source_create("ffmpeg_source", "Music", empty, nullptr);
    OBSSourceAutoRelease mic = obs_source_create("ffmpeg_source", "Mic", empty, nullptr);
    OBSSourceAutoRelease logo = obs_source_create("image_source", "Logo", empty, nullptr);
    OBSSourceAutoRelease frame = obs_source_create("image_source", "Frame", empty, nullptr);
    // Both items are added before the handler is connected, so it reacts to the items of the
    // preparation alone.
    obs_sceneitem_t* logoItem = obs_scene_add(cameras, logo);
    obs_sceneitem_t* frameItem = obs_scene_add(cameras, frame);
    obs_sceneitem_t* group = obs_scene_insert_group(cameras, "Corner", &frameItem, 1);
    ASSERT_TRUE(logoItem && group);
    // After grouping, the frame belongs to the group's own scene, where a search of the top level
    // would not find it.
    frameItem = obs_scene_find_source_recursive(cameras, "Frame");
    ASSERT_TRUE(frameItem);
    obs_sceneitem_select(logoItem, true);
    // One selected item at the top level and one inside a group, so restoring just the top level
    // would fail.
    obs_sceneitem_select(frameItem, true);
    loadBindings(clubConfig(cameras, music, mic).constData());
    OBSSignal window(obs_source_get_signal_handler(obs_scene_get_source(cameras)), "item_add", selectAdded,
                     nullptr);

    // When the graphic is added, the handler selects it and deselects the logo and the frame; the
    // curtain does the same again. The operator's selection therefore has to be remembered before
    // the first addition and put back after the last.
    ASSERT_TRUE(prepareSources(root, 4100, kCap));
    window.Disconnect();
    obs_sceneitem_t* graphicItem = item(obs_scene_get_source(cameras), kProbeGraphicName);
    obs_sceneitem_t* curtainItem = item(obs_scene_get_source(cameras), kNightCoverName);
    ASSERT_TRUE(graphicItem && curtainItem);
    EXPECT_FALSE(obs_sceneitem_selected(graphicItem));
    EXPECT_FALSE(obs_sceneitem_selected(curtainItem)) << "no box over the preview for a hidden curtain";
    EXPECT_TRUE(obs_sceneitem_selected(logoItem));
    EXPECT_TRUE(obs_sceneitem_selected(frameItem)) << "inside a group too";
    // The group was not selected beforehand, so having a selected child must not make it selected.
    EXPECT_FALSE(obs_sceneitem_selected(group));
}
