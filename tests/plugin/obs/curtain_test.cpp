#include "frontend_standin.hpp"
#include "night/curtain.hpp"
#include "sources/curtain_source.hpp"
#include "obs/obs-compat.hpp"
#include "scene_fixture.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_preparation.hpp"
#include "test_support.hpp"

#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <functional>

using namespace ch;

// Samples single pixels at fixed coordinates, so a change to the size, layout or colours of the
// picture needs new coordinates or values here.
TEST(NightCurtainPicture, DrawnAsSpecifiedOnce) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/night-curtain.png");
    ASSERT_TRUE(drawNightCurtain(path));
    QImage image(path);
    ASSERT_EQ(image.size(), QSize(1280, 720));
    EXPECT_FALSE(image.hasAlphaChannel());
    // The gradient centre lies at y 330, 30 pixels above the middle of the 720-pixel height. The
    // disc pixel at (628, 268) must have this same colour, which is how the disc cuts the crescent
    // out of the moon.
    EXPECT_EQ(QColor(image.pixel(640, 330)), QColor(0x26, 0x30, 0x42)) << "gradient centre";
    const QColor corner(image.pixel(0, 719));
    EXPECT_LT(corner.red(), 0x1a) << "darker towards the rim";
    EXPECT_EQ(QColor(image.pixel(678, 279)), QColor(0xd8, 0xe2, 0xeb)) << "the lit side of the crescent";
    EXPECT_EQ(QColor(image.pixel(628, 268)), QColor(0x26, 0x30, 0x42)) << "the dark disc over the moon";
    // Counts bright pixels in a box of 160 by 60, 9600 in all, instead of testing exact ones,
    // because glyph shapes and antialiasing vary with the font. More than 100 is only about one
    // per cent of the box.
    int caption = 0;
    for (int y = 350; y < 410; ++y)
        for (int x = 560; x < 720; ++x)
            caption += QColor(image.pixel(x, y)).lightness() > 200;
    EXPECT_GT(caption, 100) << "the caption is drawn in light text";
    // The parent directory does not exist, so the file cannot be written and the function has to
    // report that with false.
    EXPECT_FALSE(drawNightCurtain(dir.path() + QStringLiteral("/missing/dir/x.png")));
}

TEST_F(SceneTest, CurtainIsCreatedHiddenAndItsPictureReused) {
    OBSSceneAutoRelease scene = obs_scene_create("curtain scene");
    ASSERT_TRUE(prepareNightCurtain(root, scene));
    const QString picture = root + QStringLiteral("/night-curtain.png");
    // The modification time shows whether the file was written again, which an equal picture would
    // not reveal.
    const QDateTime drawn = QFileInfo(picture).lastModified();
    obs_sceneitem_t* curtain = obs_scene_find_source(scene, kNightCoverName);
    ASSERT_TRUE(curtain);
    EXPECT_FALSE(obs_sceneitem_visible(curtain));

    // Shown by the operator: a second preparation keeps it so, and the
    // picture is not drawn again.
    obs_sceneitem_set_visible(curtain, true);
    // Lets the clock move on from the first drawing; without the pause a rewrite could carry the
    // same timestamp and go unnoticed.
    QThread::msleep(20);
    ASSERT_TRUE(prepareNightCurtain(root, scene));
    EXPECT_TRUE(obs_sceneitem_visible(curtain));
    EXPECT_EQ(QFileInfo(picture).lastModified(), drawn);
}

TEST_F(SceneTest, OperatorsSourceOfTheCurtainNameIsLeftAlone) {
    OBSSceneAutoRelease scene = obs_scene_create("curtain scene");
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_string(settings, "file", "/operator/own.png");
    // Exists before preparation and sits in no scene, so the clash is with the source's name
    // alone. Preparation must refuse instead of adopting it: it returns false, adds no item, and
    // leaves both the file setting and the owner marker as they were.
    OBSSourceAutoRelease foreign = obs_source_create("image_source", kNightCoverName, settings, nullptr);
    EXPECT_FALSE(prepareNightCurtain(root, scene));
    EXPECT_FALSE(obs_scene_find_source(scene, kNightCoverName));
    OBSDataAutoRelease after = obs_source_get_settings(foreign);
    EXPECT_STREQ(obs_data_get_string(after, "file"), "/operator/own.png");
    EXPECT_TRUE(ownerMarker(foreign).isEmpty());
    EXPECT_FALSE(nightCurtainReady());
}

TEST_F(SceneTest, ProbeCurtainReadinessAndVisibility) {
    // Nothing has been prepared yet, so showing must report failure and visibility must read as
    // false.
    EXPECT_FALSE(setNightCurtainVisible(true)) << "no broadcast scene";
    EXPECT_FALSE(nightCurtainVisible());
    ASSERT_TRUE(prepareSources(root, 4100, QStringLiteral("cap")));
    OBSSourceAutoRelease scene = source(kProbeSceneName);
    EXPECT_TRUE(nightCurtainReady());

    // Showing raises it above an item added later.
    OBSDataAutoRelease empty = obs_data_create();
    OBSSourceAutoRelease late = obs_source_create("color_source_v3", "late item", empty, nullptr);
    obs_scene_add(obs_scene_from_source(scene), late);
    EXPECT_TRUE(setNightCurtainVisible(true));
    EXPECT_TRUE(nightCurtainVisible());
    // The last name belongs to the topmost item, so here nothing in the scene is drawn over the
    // curtain.
    EXPECT_EQ(itemNames(obs_scene_from_source(scene)).last(), QString::fromUtf8(kNightCoverName));
    EXPECT_TRUE(setNightCurtainVisible(false));
    EXPECT_FALSE(nightCurtainVisible());

    // Probe mode does not look at the program scene.
    OBSSceneAutoRelease other = obs_scene_create("elsewhere");
    obs_frontend_set_current_scene(obs_scene_get_source(other));
    EXPECT_TRUE(nightCurtainReady());

    OBSSourceAutoRelease curtain = source(kNightCoverName);
    // Pairs each change with its reversal. The loop undoes one before it applies the next, so a
    // loss of readiness can be put down to that change alone.
    struct Change {
        const char* what;
        std::function<void()> apply, undo;
    } changes[] = {
        {"another picture",
         [&] {
             OBSDataAutoRelease s = obs_source_get_settings(curtain);
             obs_data_set_string(s, "file", "/elsewhere.png");
             obs_source_update(curtain, s);
         },
         [&] {
             OBSDataAutoRelease s = obs_source_get_settings(curtain);
             obs_data_set_string(s, "file",
                                 (root + QStringLiteral("/night-curtain.png")).toUtf8().constData());
             obs_source_update(curtain, s);
         }},
        {"disabled", [&] { obs_source_set_enabled(curtain, false); },
         [&] { obs_source_set_enabled(curtain, true); }},
    };
    // In OBS 32 readiness can trail a put-back picture for a moment while the
    // image source reloads it; a put-back picture must be ready again soon.
    const auto readyAgain = [] { return test_support::waitUntil([] { return nightCurtainReady(); }, 3000); };
    for (const Change& change : changes) {
        // The loss of readiness is expected at once, while its return is polled for up to three
        // seconds.
        change.apply();
        EXPECT_FALSE(nightCurtainReady()) << change.what;
        change.undo();
        EXPECT_TRUE(readyAgain()) << change.what << " undone";
    }
    OBSSourceAutoRelease filter = obs_source_create("color_filter_v2", "operator filter", empty, nullptr);
    // A filter can alter the output while the source and its file stay the same, so its presence
    // alone ends readiness, even with empty settings.
    obs_source_filter_add(curtain, filter);
    EXPECT_FALSE(nightCurtainReady()) << "a filter";
    obs_source_filter_remove(curtain, filter);
    EXPECT_TRUE(readyAgain());
}

TEST_F(SceneTest, ClubCurtainMustCoverTheProgramExactly) {
    Club club;
    ASSERT_NO_FATAL_FAILURE(bindClub(club));
    obs_scene_t* cameras = club.cameras;
    EXPECT_FALSE(nightCurtainReady()) << "another scene is on program";
    obs_frontend_set_current_scene(obs_scene_get_source(cameras));
    EXPECT_TRUE(nightCurtainReady());

    obs_sceneitem_t* curtain = obs_scene_find_source(cameras, kNightCoverName);
    obs_transform_info placed{};
    obs_sceneitem_get_info2(curtain, &placed);
    struct Case {
        const char* what;
        std::function<void(obs_transform_info&)> change;
        bool ready;
    } cases[] = {
        {"rotated 0.01 degrees", [](obs_transform_info& i) { i.rot = 0.01f; }, false},
        {"rotated 0.0005 degrees", [](obs_transform_info& i) { i.rot = 0.0005f; }, true},
        {"moved 0.005 px", [](obs_transform_info& i) { i.pos.x = 0.005f; }, true},
        {"moved 0.02 px", [](obs_transform_info& i) { i.pos.y = 0.02f; }, false},
        {"moved 0.5 px", [](obs_transform_info& i) { i.pos.x = 0.5f; }, false},
        {"bounds 1 px short", [](obs_transform_info& i) { i.bounds.x = 1279; }, false},
        {"scaled to fit", [](obs_transform_info& i) { i.bounds_type = OBS_BOUNDS_SCALE_INNER; }, false},
        {"centred", [](obs_transform_info& i) { i.alignment = OBS_ALIGN_CENTER; }, false},
        {"scale is not tested", [](obs_transform_info& i) { i.scale.x = 2; }, true},
    };
    for (const Case& c : cases) {
        obs_transform_info info = placed;
        c.change(info);
        obs_sceneitem_set_info2(curtain, &info);
        // OBS 31 and later hold positions in steps of half a pixel: a smaller
        // move does not happen there, and the curtain still covers exactly.
        obs_transform_info held{};
        obs_sceneitem_get_info2(curtain, &held);
        const bool moveKept = held.pos.x == info.pos.x && held.pos.y == info.pos.y;
        EXPECT_EQ(nightCurtainReady(), moveKept ? c.ready : true)
            << c.what << (moveKept ? "" : " (OBS rounded the move away)");
    }
    obs_sceneitem_set_info2(curtain, &placed);
    obs_sceneitem_crop crop{0, 2, 0, 0};
    obs_sceneitem_set_crop(curtain, &crop);
    EXPECT_FALSE(nightCurtainReady()) << "cropped";
}
