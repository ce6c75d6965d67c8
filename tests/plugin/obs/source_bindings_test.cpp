/*
 * Checks how integration-config.json turns into source bindings and how sources are then found: by
 * fixed name in probe mode, by configured UUID in club mode. The parsing test works on text alone;
 * the others write a file, load it into the bindings that the lookup functions share, and query
 * those functions. Because that state outlives a test, each fixture test calls load before relying
 * on a mode. The last test covers the ensure helper, which creates a source or finds its own
 * again.
 */
#include "obs/obs-compat.hpp"
#include "sources/source_bindings.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace ch;

namespace {

// Text that is not a JSON object gives an empty object.
QJsonObject json(const char* text) {
    return QJsonDocument::fromJson(text).object();
}

// A root directory whose integration-config.json holds `config` (no file
// when null), loaded as at module load.
class SourceBindingsTest : public ::testing::Test {
protected:
    // A non-null config overwrites the file of an earlier call. Null does not delete one, so probe
    // mode relies on the directory still being fresh.
    void load(const char* config) {
        if (config) {
            QFile file(dir.path() + QStringLiteral("/integration-config.json"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(config);
        }
        loadSourceBindings(dir.path());
    }

    // Without a marker the source stands for one made by the operator. The caller gets its own
    // reference and a second one is kept for teardown.
    OBSSourceAutoRelease create(const char* id, const char* name, const char* marker = nullptr) {
        OBSDataAutoRelease settings = obs_data_create();
        OBSSourceAutoRelease source = obs_source_create(id, name, settings, nullptr);
        if (marker)
            setOwnerMarker(source, marker);
        // OBSSource adds a reference of its own, so the wrapper being returned can release its
        // reference independently.
        created.push_back(OBSSource(source.Get()));
        return source;
    }

    void TearDown() override {
        // Sources are marked as removed while the references still keep them alive; clearing the
        // list then lets them go.
        for (obs_source_t* source : created)
            obs_source_remove(source);
        created.clear();
    }

    QTemporaryDir dir;
    std::vector<OBSSource> created;
};

} // namespace

// The mere presence of a bindings key selects club mode, even when its value is a string. Wrongly
// typed values turn into empty ones: the audio list "a", 7, "" keeps its three places as "a" and
// two empty strings, while a plain string instead of a list gives no entries.
TEST(SourceBindingsParse, ModeAndBoundValues) {
    struct Case {
        const char* config;
        bool club;
        const char* scene;
        const char* music;
        QStringList audio;
    } cases[] = {
        {"", false, "", "", {}},
        {"not json", false, "", "", {}},
        {"[1,2]", false, "", "", {}},
        {R"({"layout":"player-row-v1"})", false, "", "", {}},
        {R"({"bindings":{}})", true, "", "", {}},
        {R"({"bindings":"oops"})", true, "", "", {}},
        {R"({"bindings":{"sceneUUID":"s","musicUUID":"m","audioUUIDs":["a",7,""]}})",
         true,
         "s",
         "m",
         {QStringLiteral("a"), QString(), QString()}},
        {R"({"bindings":{"sceneUUID":5,"audioUUIDs":"a"}})", true, "", "", {}},
    };
    for (const Case& c : cases) {
        const SourceBindings b = parseSourceBindings(QStringLiteral("/r"), c.config);
        EXPECT_EQ(b.club, c.club) << c.config;
        EXPECT_EQ(b.sceneUUID(), QString::fromUtf8(c.scene)) << c.config;
        EXPECT_EQ(b.musicUUID(), QString::fromUtf8(c.music)) << c.config;
        EXPECT_EQ(b.audioUUIDs(), c.audio) << c.config;
        EXPECT_EQ(b.root, QStringLiteral("/r"));
    }
    // The blank is dropped and the second "b" merged. The sort is case-sensitive, so "B" comes
    // before "a".
    EXPECT_EQ(sortedUniqueIds({QStringLiteral("b"), QString(), QStringLiteral("B"), QStringLiteral("a"),
                               QStringLiteral("b")}),
              (QStringList{QStringLiteral("B"), QStringLiteral("a"), QStringLiteral("b")}));
}

TEST_F(SourceBindingsTest, ProbeModeFindsFixturesByName) {
    load(nullptr);
    EXPECT_FALSE(clubBindings());
    EXPECT_EQ(broadcastRoot(), dir.path());
    // Nothing exists yet, so the lookups must cope with missing sources and return null or empty
    // results.
    EXPECT_FALSE(broadcastScene());
    EXPECT_TRUE(broadcastAudioIDs().isEmpty());
    EXPECT_TRUE(broadcastBindingIDs().isEmpty());

    OBSSceneAutoRelease scene = obs_scene_create(kProbeSceneName);
    // Scenes are not made through create, so they have to be registered for teardown by hand.
    created.push_back(OBSSource(obs_scene_get_source(scene)));
    OBSSourceAutoRelease music = create("ffmpeg_source", kProbeMusicName, kProbeMarker);
    EXPECT_EQ(broadcastScene().Get(), obs_scene_get_source(scene));
    EXPECT_EQ(musicSource().Get(), music.Get());
    // Stays null although musicSource has just found one: a probe fixture does not count as bound
    // music.
    EXPECT_FALSE(boundMusic());
    // The room source does not exist in this test, so the music is the one entry.
    EXPECT_EQ(broadcastAudioIDs(), QStringList{sourceUuid(music)});

    // Only the probe sources present have keys; no "audio" key.
    const QJsonObject ids = broadcastBindingIDs();
    // QJsonObject returns its keys sorted, so the expected list does not depend on insertion
    // order.
    EXPECT_EQ(ids.keys(),
              (QStringList{QString::fromUtf8(kProbeSceneName), QString::fromUtf8(kProbeMusicName)}));
    EXPECT_EQ(ids.value(QString::fromUtf8(kProbeMusicName)).toString(), sourceUuid(music));
}

TEST_F(SourceBindingsTest, ProbeMusicWithoutTheMarkerIsNotOurs) {
    load(nullptr);
    OBSSourceAutoRelease foreign = create("ffmpeg_source", kProbeMusicName);
    OBSSourceAutoRelease room = create("ffmpeg_source", kProbeRoomName, kProbeMarker);
    EXPECT_FALSE(musicSource());
    // The audio list goes by name and ignores the marker: the foreign source is listed here
    // although musicSource refuses it.
    EXPECT_EQ(broadcastAudioIDs(), sortedUniqueIds({sourceUuid(foreign), sourceUuid(room)}));
}

// Gives the sources names unlike the probe ones, so that they can be found by UUID alone.
TEST_F(SourceBindingsTest, ClubModeFindsTheOperatorsSourcesByUuid) {
    OBSSceneAutoRelease scene = obs_scene_create("Club Cameras");
    created.push_back(OBSSource(obs_scene_get_source(scene)));
    OBSSourceAutoRelease music = create("ffmpeg_source", "Club Music");
    OBSSourceAutoRelease mic = create("ffmpeg_source", "Club Mic");
    const QString sceneId = sourceUuid(obs_scene_get_source(scene));
    const QString musicId = sourceUuid(music);
    const QString micId = sourceUuid(mic);
    // Music repeated among the microphones, an empty string and a number.
    const QByteArray config =
        QJsonDocument(QJsonObject{{QStringLiteral("bindings"),
                                   QJsonObject{{QStringLiteral("sceneUUID"), sceneId},
                                               {QStringLiteral("musicUUID"), musicId},
                                               {QStringLiteral("audioUUIDs"),
                                                QJsonArray{micId, musicId, QString(), 3}}}}})
            .toJson();
    // The UUIDs must be known before this call, which is why the sources are created first.
    load(config.constData());
    EXPECT_TRUE(clubBindings());
    EXPECT_EQ(broadcastScene().Get(), obs_scene_get_source(scene));
    EXPECT_EQ(musicSource().Get(), music.Get());
    EXPECT_EQ(boundMusic().Get(), music.Get());
    // The configured entries are the microphone, the music, an empty string and the number 3. The
    // last two count as blank and are dropped, and the music, also bound as music, appears once,
    // which leaves two.
    EXPECT_EQ(broadcastAudioIDs(), sortedUniqueIds({micId, musicId}));
    EXPECT_EQ(broadcastAudioIDs().size(), 2);

    // A probe-named scene is not the broadcast scene in club mode.
    OBSSceneAutoRelease probe = obs_scene_create(kProbeSceneName);
    created.push_back(OBSSource(obs_scene_get_source(probe)));
    EXPECT_EQ(broadcastScene().Get(), obs_scene_get_source(scene));

    OBSSourceAutoRelease cover = create("image_source", kNightCoverName, kNightMarker);
    const QJsonObject ids = broadcastBindingIDs();
    // The keys keep their probe names in club mode while the values are the club's UUIDs, so a
    // reader of this object needs one set of keys for both modes.
    EXPECT_EQ(ids.value(QString::fromUtf8(kProbeSceneName)).toString(), sceneId);
    EXPECT_EQ(ids.value(QString::fromUtf8(kProbeMusicName)).toString(), musicId);
    EXPECT_EQ(ids.value(QStringLiteral("audio")).toArray(),
              QJsonArray::fromStringList(sortedUniqueIds({micId, musicId})));
    // The curtain gets its key once a source with that name exists; the test with nothing bound
    // shows the object without it.
    EXPECT_EQ(ids.value(QString::fromUtf8(kNightCoverName)).toString(), sourceUuid(cover));
}

TEST_F(SourceBindingsTest, ClubModeWithNothingBound) {
    // A list instead of an object behaves like an empty binding. The second pass overwrites the
    // file of the first.
    for (const char* config : {R"({"bindings":{}})", R"({"bindings":[1]})"}) {
        load(config);
        EXPECT_TRUE(clubBindings()) << config;
        EXPECT_FALSE(broadcastScene()) << config;
        EXPECT_FALSE(musicSource()) << config;
        EXPECT_TRUE(broadcastAudioIDs().isEmpty()) << config;
        // Unbound scene and music are reported as explicit nulls here, whereas probe mode leaves
        // out the keys of missing sources.
        EXPECT_EQ(broadcastBindingIDs(), json(R"({"CH Probe":null,"CH Probe Music":null,"audio":[]})"))
            << config;
    }
}

TEST_F(SourceBindingsTest, EnsureAdoptsOnlyItsOwnSourceOfTheSameKind) {
    load(nullptr);
    OBSSceneAutoRelease scene = obs_scene_create("ensure scene");
    created.push_back(OBSSource(obs_scene_get_source(scene)));

    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_int(settings, "color", 0xff00ff00);
    // One call creates the source, marks it as owned and adds it to the scene, as the checks below
    // confirm one by one.
    OBSSourceAutoRelease first = sources_internal::ensure("color_source_v3", "ensure color", settings, scene);
    ASSERT_TRUE(first);
    // Not made through create, so it is registered here for teardown.
    created.push_back(OBSSource(first.Get()));
    EXPECT_TRUE(sources_internal::owned(first));
    EXPECT_TRUE(obs_scene_find_source(scene, "ensure color"));

    // Found again: settings untouched, no second item.
    OBSDataAutoRelease other = obs_data_create();
    obs_data_set_int(other, "color", 0xffff0000);
    OBSSourceAutoRelease again = sources_internal::ensure("color_source_v3", "ensure color", other, scene);
    EXPECT_EQ(again.Get(), first.Get());
    OBSDataAutoRelease current = obs_source_get_settings(first);
    // The settings passed with a repeated call are not applied: the colour from the first call
    // stays.
    EXPECT_EQ(obs_data_get_int(current, "color"), 0xff00ff00);
    int items = 0;
    // The comma operator counts the item and then returns true, which keeps the enumeration going.
    obs_scene_enum_items(
        scene, [](obs_scene_t*, obs_sceneitem_t*, void* n) { return ++*static_cast<int*>(n), true; }, &items);
    EXPECT_EQ(items, 1);

    // Another kind under the name, or the operator's own source: refused.
    EXPECT_FALSE(sources_internal::ensure("image_source", "ensure color", other, scene));
    // Same kind as requested but without a marker, so the refusal below can come from ownership
    // alone.
    OBSSourceAutoRelease foreign = create("color_source_v3", "operator color");
    EXPECT_FALSE(sources_internal::ensure("color_source_v3", "operator color", other, scene));
    EXPECT_FALSE(sources_internal::owned(foreign));
    // Asking about a null source is allowed and answers no.
    EXPECT_FALSE(sources_internal::owned(nullptr));
}
