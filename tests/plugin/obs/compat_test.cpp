// The OBS 32 calls the plug-in uses, on whichever libobs the tests run.
#include "obs/obs-compat.hpp"
#include "obs_environment.hpp"

#include <gtest/gtest.h>

#include <obs.hpp>

#include <set>
#include <string>

namespace {

// The caller owns the one reference returned. The settings can be released here because the source
// keeps what it needs of them.
OBSSourceAutoRelease colorSource(const char* name) {
    OBSDataAutoRelease settings = obs_data_create();
    return obs_source_create("color_source_v3", name, settings, nullptr);
}

} // namespace

TEST(ObsCompat, SourceUuidsAreStableUniqueAndFoundAgain) {
    OBSSourceAutoRelease a = colorSource("compat a");
    OBSSourceAutoRelease b = colorSource("compat b");
    OBSSceneAutoRelease scene = obs_scene_create("compat scene");
    ASSERT_TRUE(a && b && scene);

    // Copied into strings, because the returned pointer belongs to the source and must not be
    // relied on after it.
    const std::string uuidA = obs_source_get_uuid(a);
    const std::string uuidB = obs_source_get_uuid(b);
    const std::string uuidScene = obs_source_get_uuid(obs_scene_get_source(scene));
    // 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(uuidA.size(), 36u);
    EXPECT_EQ(std::set<std::string>({uuidA, uuidB, uuidScene}).size(), 3u);
    EXPECT_EQ(obs_source_get_uuid(a), uuidA) << "asked again, the same";

    // A lookup returns a new reference, so each result needs its own releasing wrapper; the
    // pointers are compared to show that it is the same source and not an equal one.
    OBSSourceAutoRelease foundB = obs_get_source_by_uuid(uuidB.c_str());
    EXPECT_EQ(foundB.Get(), b.Get());
    OBSSourceAutoRelease foundScene = obs_get_source_by_uuid(uuidScene.c_str());
    EXPECT_EQ(foundScene.Get(), obs_scene_get_source(scene)) << "scenes are found too";
    // Well-formed but belonging to no source: the lookup itself must answer null, with no help
    // from the check on the text.
    EXPECT_EQ(OBSSourceAutoRelease(obs_get_source_by_uuid("00000000-0000-4000-8000-000000000000")).Get(),
              nullptr);
    // Text from outside goes through the plug-in's check: OBS 30 itself
    // crashes on a null pointer and reads a short text past its end.
    EXPECT_EQ(OBSSourceAutoRelease(ch_compat::sourceByUuid("no-such-uuid")).Get(), nullptr);
    EXPECT_EQ(OBSSourceAutoRelease(ch_compat::sourceByUuid("")).Get(), nullptr);
    EXPECT_EQ(OBSSourceAutoRelease(ch_compat::sourceByUuid(nullptr)).Get(), nullptr);
    // The check must let a real UUID through as well as stop bad text.
    OBSSourceAutoRelease checkedB = ch_compat::sourceByUuid(uuidB.c_str());
    EXPECT_EQ(checkedB.Get(), b.Get());

    // A copy made while OBS runs gets its own UUID; the original keeps its.
    OBSSourceAutoRelease copy = obs_source_duplicate(a, "compat a copy", false);
    ASSERT_TRUE(copy);
    EXPECT_NE(obs_source_get_uuid(copy), uuidA);
    EXPECT_EQ(obs_source_get_uuid(a), uuidA);
    OBSSourceAutoRelease foundA = obs_get_source_by_uuid(uuidA.c_str());
    EXPECT_EQ(foundA.Get(), a.Get());

    // The wrappers drop this test's references on return; removal makes other holders release
    // theirs, so nothing stays behind for the next test.
    for (obs_source_t* source : {a.Get(), b.Get(), copy.Get(), obs_scene_get_source(scene)})
        obs_source_remove(source);
}

// Saves a source, destroys it completely and loads it again. The UUID can then come from nowhere
// but the saved data.
TEST(ObsCompat, UuidSurvivesSavingAndLoading) {
    std::string uuid;
    OBSDataAutoRelease saved;
    {
        // The inner scope ends the wrapper's reference. Without that the source would still be
        // alive and the wait below would time out.
        OBSSourceAutoRelease source = colorSource("compat saved");
        uuid = obs_source_get_uuid(source);
        saved = obs_save_source(source);
        obs_source_remove(source);
    }
    ASSERT_TRUE(test_support::waitForNoSources(5000));
    OBSSourceAutoRelease loaded = obs_load_source(saved);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(obs_source_get_uuid(loaded), uuid);
    obs_source_remove(loaded);
}

#if !CH_OBS_HAS_SOURCE_UUIDS
// OBS 29.0: a copy made and saved before anyone asked for its UUID carries the
// original's, and after loading either may be enumerated or asked first.
TEST(ObsCompat, ADuplicateSavedAndLoadedNeverTakesTheOriginalsUuid) {
    // Both orders are tried because the first question decides who owns the UUID: a lookup has to
    // choose between two sources carrying it, while asking the copy has to notice that the UUID is
    // another's.
    for (const bool lookUpFirst : {false, true}) {
        SCOPED_TRACE(lookUpFirst ? "looked up by UUID first" : "the copy asked first");
        std::string uuid;
        OBSDataAutoRelease savedOriginal, savedCopy;
        {
            OBSSourceAutoRelease original = colorSource("compat music");
            uuid = obs_source_get_uuid(original);
            OBSSourceAutoRelease copy = obs_source_duplicate(original, "compat music 2", false);
            ASSERT_TRUE(copy);
            // A precondition of the test: if the copy had no stored UUID there would be no
            // conflict to settle after loading.
            ASSERT_EQ(ch_compat::storedString(copy, ch_compat::kUuidKey), uuid) << "the copy must carry it";
            savedOriginal = obs_save_source(original);
            savedCopy = obs_save_source(copy);
            obs_source_remove(copy);
            obs_source_remove(original);
        }
        ASSERT_TRUE(test_support::waitForNoSources(5000));
        // The copy is loaded first, so it is enumerated first.
        OBSSourceAutoRelease copy = obs_load_source(savedCopy);
        OBSSourceAutoRelease original = obs_load_source(savedOriginal);
        ASSERT_TRUE(copy && original);
        // Before either source has been asked for its UUID, the lookup must already pass over the
        // copy, although that was loaded first.
        if (lookUpFirst) {
            OBSSourceAutoRelease found = obs_get_source_by_uuid(uuid.c_str());
            EXPECT_EQ(found.Get(), original.Get());
        }
        // The copy is asked before the original, the order in which it could most easily keep the
        // shared UUID.
        EXPECT_NE(obs_source_get_uuid(copy), uuid);
        EXPECT_EQ(obs_source_get_uuid(original), uuid);
        OBSSourceAutoRelease found = obs_get_source_by_uuid(uuid.c_str());
        EXPECT_EQ(found.Get(), original.Get());
        // The copy's replacement UUID must work for lookups too, not just differ.
        OBSSourceAutoRelease copyFound = obs_get_source_by_uuid(obs_source_get_uuid(copy));
        EXPECT_EQ(copyFound.Get(), copy.Get());
        // These wrappers are still in scope during the wait below, so each must be emptied by
        // hand; one reference left would keep its source alive until the time-out.
        found = nullptr;
        copyFound = nullptr;
        obs_source_remove(copy);
        obs_source_remove(original);
        copy = nullptr;
        original = nullptr;
        ASSERT_TRUE(test_support::waitForNoSources(5000));
    }
}

// Renaming a source keeps its UUID, and a copy of the renamed source still
// leaves it to the original.
TEST(ObsCompat, ARenamedSourceKeepsItsUuidAgainstALaterCopy) {
    // The UUID is asked for before the rename, so it is already settled under the old name. A
    // check that recognised the owner by its current name would then hand the UUID to the wrong
    // source.
    OBSSourceAutoRelease original = colorSource("compat before");
    const std::string uuid = obs_source_get_uuid(original);
    obs_source_set_name(original, "compat after");
    EXPECT_EQ(obs_source_get_uuid(original), uuid);
    OBSSourceAutoRelease copy = obs_source_duplicate(original, "compat after copy", false);
    ASSERT_TRUE(copy);
    EXPECT_NE(obs_source_get_uuid(copy), uuid);
    EXPECT_EQ(obs_source_get_uuid(original), uuid);
    obs_source_remove(copy);
    obs_source_remove(original);
}
#endif

// Studio mode puts a private copy of the scene on program under the scene's
// name, with the scene's private settings: asked first or not, the copy
// never takes the scene's UUID, nor is it found by it.
TEST(ObsCompat, StudioModesPrivateCopyNeverTakesTheScenesUuid) {
    OBSSceneAutoRelease scene = obs_scene_create("compat club scene");
    ASSERT_TRUE(scene);
    const std::string uuid = obs_source_get_uuid(obs_scene_get_source(scene));
    OBSSceneAutoRelease copy = obs_scene_duplicate(scene, "compat club scene", OBS_SCENE_DUP_PRIVATE_REFS);
    ASSERT_TRUE(copy);
    obs_source_t* copySource = obs_scene_get_source(copy);
    ASSERT_TRUE(obs_obj_is_private(copySource));

    EXPECT_NE(obs_source_get_uuid(copySource), uuid) << "the copy asked first";
    EXPECT_EQ(obs_source_get_uuid(obs_scene_get_source(scene)), uuid);
    OBSSourceAutoRelease found = obs_get_source_by_uuid(uuid.c_str());
    EXPECT_EQ(found.Get(), obs_scene_get_source(scene));
    obs_source_remove(obs_scene_get_source(scene));
}

TEST(ObsCompat, SceneItemTransformRoundTrips) {
    OBSSceneAutoRelease scene = obs_scene_create("compat transform");
    OBSSourceAutoRelease source = colorSource("compat item");
    obs_sceneitem_t* item = obs_scene_add(scene, source);
    ASSERT_TRUE(item);
    obs_transform_info info{};
    // Reads the whole transform first, so that the write below changes position and rotation and
    // gives the other fields back as they were.
    obs_sceneitem_get_info2(item, &info);
    info.pos = {12.5f, 34.0f};
    info.rot = 7.0f;
    obs_sceneitem_set_info2(item, &info);
    // Starts zeroed, so the values compared below can come from nowhere but the scene item.
    obs_transform_info back{};
    obs_sceneitem_get_info2(item, &back);
    EXPECT_FLOAT_EQ(back.pos.x, 12.5f);
    EXPECT_FLOAT_EQ(back.pos.y, 34.0f);
    EXPECT_FLOAT_EQ(back.rot, 7.0f);
    obs_source_remove(source);
    obs_source_remove(obs_scene_get_source(scene));
}
