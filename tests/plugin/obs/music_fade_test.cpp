// A music change as the audience hears it, against a real libobs: the fade's
// steps as the music source reports them, the acknowledgement after the last
// one, and what stops a fade (the operator's fader, a HOLD, a newer change,
// OBS going away in the middle of one).
#include "online_fixture.hpp"

#include "proposals/music_fade.hpp"
#include "helper_link/protocol.hpp"
#include "obs/self_change.hpp"

#include <obs.hpp>

#include <QJsonArray>

#include <cmath>
#include <vector>

using test_support::waitUntil;

namespace {

class MusicFadeTest : public OnlineControllerTest {
protected:
    void SetUp() override {
        OnlineControllerTest::SetUp();
        if (HasFatalFailure())
            return;
        // The operator's music at 0.8, taken as the baseline; then AUTO.
        controller->request({{"op", "manual"}, {"volume", 0.8}});
        ASSERT_TRUE(waitUntil([&] { return holdReasons().contains("operator-volume"); }, 2000));
        resume();
        volumeChanged.Connect(obs_source_get_signal_handler(music), "volume", &MusicFadeTest::heard, this);
    }
    void TearDown() override {
        volumeChanged.Disconnect();
        OnlineControllerTest::TearDown();
    }

    // Every volume the music source was set to, in order.
    static void heard(void* self, calldata_t* data) {
        static_cast<MusicFadeTest*>(self)->volumes.push_back(calldata_float(data, "volume"));
    }

    // Starts a music change and waits until it has taken `steps` steps.
    void startFade(const char* id, double gain, std::size_t steps = 1) {
        const std::size_t before = volumes.size();
        propose(proposal(id, {{"gain", gain}}));
        ASSERT_TRUE(waitUntil([&] { return volumes.size() >= before + steps; }, 3000));
    }
    QJsonObject executedRecord(const char* id) const {
        for (const QJsonObject& record : events("executed"))
            if (record.value("id").toString() == QLatin1String(id))
                return record;
        return {};
    }
    bool ackSent(const char* id) const {
        for (const QByteArray& line : helperInput()) {
            const QJsonObject message = ch::parseObject(line);
            if (message.value("type") == QStringLiteral("ack") &&
                message.value("id").toString() == QLatin1String(id))
                return true;
        }
        return false;
    }
    double volumeNow() const { return static_cast<double>(obs_source_get_volume(music)); }
    // The largest step, in decibels, between the volumes heard from `first` on.
    double largestStepDb(std::size_t first = 0) const {
        double largest = 0;
        for (std::size_t i = first + 1; i < volumes.size(); ++i)
            largest =
                std::max(largest, std::fabs(ch::volumeToDb(volumes[i]) - ch::volumeToDb(volumes[i - 1])));
        return largest;
    }

    OBSSignal volumeChanged;
    std::vector<float> volumes;
};

TEST_F(MusicFadeTest, ADuckAndARiseFadeInStepsAndAreAcknowledgedAtTheirEnd) {
    for (const auto& [id, gain, target, ms] : {std::make_tuple("duck", 0.25, 0.2, ch::kFadeDownMs),
                                               std::make_tuple("rise", 1.0, 0.8, ch::kFadeUpMs)}) {
        SCOPED_TRACE(id);
        volumes.clear();
        startFade(id, gain);
        ASSERT_TRUE(waitForEvent("fade-started", id == std::string("duck") ? 1 : 2, 2000));
        EXPECT_TRUE(controller->heldAcknowledgement().isEmpty() && !ackSent(id))
            << "nothing is acknowledged while the music is still on its way";

        ASSERT_TRUE(waitUntil([&] { return ackSent(id); }, 5000));
        const QJsonObject executed = executedRecord(id);
        EXPECT_TRUE(executed.value("success").toBool());
        EXPECT_NEAR(executed.value("actual").toDouble(), target, 1e-6);
        EXPECT_NEAR(volumeNow(), target, 1e-6);
        const QJsonObject fade = executed.value("fade").toObject();
        EXPECT_EQ(fade.value("ms").toInt(), ms);
        EXPECT_FALSE(fade.contains("stoppedBy"));
        EXPECT_EQ(fade.value("steps").toInt(), static_cast<int>(volumes.size()))
            << "every step is the plug-in's own write, and nothing else wrote";
        EXPECT_GE(volumes.size(), 10u) << "a fade, not a jump";
        EXPECT_LE(largestStepDb(), ch::kFadeMaxStepDb + 1e-6);
        EXPECT_NEAR(volumes.back(), target, 1e-6);
        for (std::size_t i = 1; i < volumes.size(); ++i)
            EXPECT_TRUE(gain < 1 ? volumes[i] <= volumes[i - 1] : volumes[i] >= volumes[i - 1]) << i;
        EXPECT_GT(executed.value("timing").toObject().value("faded").toDouble(),
                  executed.value("timing").toObject().value("applied").toDouble());
    }
    EXPECT_FALSE(controller->inHold()) << "the plug-in's own steps are no operator change";
    EXPECT_EQ(count("manual-effect"), 1) << "the set-up's alone";
}

TEST_F(MusicFadeTest, TheOperatorsFaderDuringAFadeHoldsAndKeepsTheOperatorsValue) {
    startFade("rise-after-duck", 0.25);
    ASSERT_TRUE(waitUntil([&] { return ackSent("rise-after-duck"); }, 5000));
    startFade("rise", 1.0, 5);

    controller->request({{"op", "manual"}, {"volume", 0.5}});
    ASSERT_TRUE(waitUntil([&] { return holdReasons().size() >= 2; }, 2000));
    EXPECT_EQ(holdReasons().last(), "operator-volume") << "the operator's reason, not a read-back failure";
    const std::size_t heardAtHold = volumes.size();
    waitUntil([] { return false; }, ch::kFadeUpMs);
    EXPECT_EQ(volumes.size(), heardAtHold) << "no step after the operator's hand";
    EXPECT_FLOAT_EQ(obs_source_get_volume(music), 0.5f);
    EXPECT_FLOAT_EQ(*own().musicBaseline, 0.5f) << "the operator's value is the new baseline";

    const QJsonObject executed = executedRecord("rise");
    EXPECT_EQ(executed.value("fade").toObject().value("stoppedBy").toString(), "hold");
    EXPECT_FALSE(executed.value("success").toBool()) << "the target was never reached";
    ASSERT_TRUE(waitUntil([&] { return ackSent("rise"); }, 3000))
        << "the helper still hears what became of it";
}

// The operator's fader moves while the plug-in's own step is being written
// (on another thread, as obs-websocket's requests run): its report never
// comes. The next step sees the music where the operator left it, stops the
// fade and adopts the operator's value instead of writing over it.
TEST_F(MusicFadeTest, AnOperatorsChangeThatWasNeverReportedIsSeenBeforeTheNextStep) {
    startFade("rise-after-duck", 0.25);
    ASSERT_TRUE(waitUntil([&] { return ackSent("rise-after-duck"); }, 5000));
    startFade("rise", 1.0, 3);
    const int holds = count("hold");
    {
        // The operator's write lands inside the plug-in's own.
        ch::SelfChange own(controller->selfChange);
        obs_source_set_volume(music, 0.5f);
    }
    ASSERT_TRUE(waitUntil([&] { return count("hold") > holds; }, 2000));
    EXPECT_EQ(holdReasons().last(), "operator-volume");
    waitUntil([] { return false; }, ch::kFadeUpMs);
    EXPECT_FLOAT_EQ(obs_source_get_volume(music), 0.5f) << "no step wrote over the operator's value";
    EXPECT_FLOAT_EQ(*own().musicBaseline, 0.5f) << "the operator's value is the new baseline";
    EXPECT_EQ(executedRecord("rise").value("fade").toObject().value("stoppedBy").toString(), "operator");
}

TEST_F(MusicFadeTest, AHoldStopsAFadeWhereItIs) {
    startFade("duck", 0.25);
    ASSERT_TRUE(waitUntil([&] { return ackSent("duck"); }, 5000));
    startFade("rise", 1.0, 5);

    controller->request({{"op", "hold"}});
    ASSERT_TRUE(controller->inHold());
    const double stoppedAt = volumeNow();
    EXPECT_GT(stoppedAt, 0.2);
    EXPECT_LT(stoppedAt, 0.8);
    const std::size_t heardAtHold = volumes.size();
    waitUntil([] { return false; }, ch::kFadeUpMs);
    EXPECT_EQ(volumes.size(), heardAtHold);
    EXPECT_DOUBLE_EQ(volumeNow(), stoppedAt);
    const QJsonObject executed = executedRecord("rise");
    EXPECT_EQ(executed.value("fade").toObject().value("stoppedBy").toString(), "hold");
    EXPECT_NEAR(executed.value("actual").toDouble(), stoppedAt, 1e-6);
    EXPECT_FLOAT_EQ(*own().musicBaseline, 0.8f) << "a stopped fade is no operator change";
    EXPECT_EQ(holdReasons().last(), "operator-HOLD");
}

TEST_F(MusicFadeTest, ANewChangeDuringAFadeFadesOnFromWhereTheMusicIs) {
    startFade("duck", 0.25);
    ASSERT_TRUE(waitUntil([&] { return ackSent("duck"); }, 5000));
    volumes.clear();
    startFade("rise", 1.0, 8);
    propose(proposal("next-speaker", {{"gain", 0.25}}));
    ASSERT_TRUE(waitUntil([&] { return ackSent("next-speaker"); }, 5000));

    const QJsonObject rise = executedRecord("rise");
    const QJsonObject duck = executedRecord("next-speaker");
    EXPECT_EQ(rise.value("fade").toObject().value("stoppedBy").toString(), "superseded");
    EXPECT_NEAR(duck.value("fade").toObject().value("from").toDouble(), rise.value("actual").toDouble(), 1e-6)
        << "the new fade starts where the old one stopped";
    EXPECT_TRUE(duck.value("success").toBool());
    EXPECT_NEAR(volumeNow(), 0.2, 1e-6);
    EXPECT_LE(largestStepDb(), ch::kFadeMaxStepDb + 1e-6) << "no jump where one fade gives way to the next";
    EXPECT_FALSE(controller->inHold());
    for (const ch::Activity& activity : controller->operatorView().activities())
        EXPECT_NE(activity.text.key, "Activity.NotApplied")
            << "a fade given way to the next is no failure to show";
}

TEST_F(MusicFadeTest, OBSGoneInTheMiddleOfAFadeIsRecoveredWithoutAnOperatorChange) {
    startFade("duck", 0.25);
    ASSERT_TRUE(waitUntil([&] { return ackSent("duck"); }, 5000));
    ASSERT_TRUE(waitUntil([&] { return !own().journal.busy() && own().waiting.isEmpty(); }, 3000));
    startFade("rise", 1.0, 5);
    ASSERT_EQ(own().waiting, "rise") << "the rise's prepared document is the last one written";
    // Closing now leaves the music halfway and the prepared document on the
    // disk, as a crash would.
    restart();
    if (HasFatalFailure())
        return;
    const double halfway = volumeNow();
    EXPECT_GT(halfway, 0.2);
    EXPECT_LT(halfway, 0.8);
    EXPECT_EQ(own().reason, "prepared-unknown-HOLD");
    EXPECT_EQ(own().status().value("recovered").toObject().value("changed").toArray(), QJsonArray())
        << "a fade cut short is not the operator's hand";
    EXPECT_FLOAT_EQ(*own().musicBaseline, 0.8f);
}

} // namespace
