#include "operator/game_contact.hpp"

#include <gtest/gtest.h>

using ch::GameContact;
using ch::GameFollowing;

// What AUTO stands on through one helper's life in integration mode: nothing
// before a state is read, a followed game for the contact limit after each
// fresh state, a pairing code that waits, and the loss the helper tells.
TEST(GameContact, AnIntegrationHelperFollowsAGameOnlyWithinTheLimitOfItsLastState) {
    GameContact game;
    EXPECT_EQ(game.following(0), GameFollowing::Offline);
    EXPECT_FALSE(game.lost(0)) << "no helper ready: its own faults hold";

    game.ready(QStringLiteral("integration"));
    EXPECT_EQ(game.following(0), GameFollowing::NotFollowed);
    EXPECT_TRUE(game.lost(0));
    EXPECT_FALSE(game.paired());

    game.game(true, 1000);
    EXPECT_EQ(game.following(1000 + GameContact::kLimitMs), GameFollowing::Followed);
    EXPECT_EQ(game.following(1001 + GameContact::kLimitMs), GameFollowing::NotFollowed);
    EXPECT_TRUE(game.paired());
    // The helper's own HOLD comes at the limit; the backstop a second later.
    EXPECT_FALSE(game.lost(1000 + GameContact::kLimitMs + GameContact::kBackstopGraceMs));
    EXPECT_TRUE(game.lost(1001 + GameContact::kLimitMs + GameContact::kBackstopGraceMs));

    game.game(false, 2000);
    EXPECT_EQ(game.following(2000), GameFollowing::NotFollowed) << "the helper said the game is lost";
    EXPECT_TRUE(game.lost(2000));

    // Pairing again: a code waits, nothing is paired until it is approved
    // and nothing followed until a state is read.
    game.game(true, 3000);
    game.pairing(QStringLiteral("ABC-123"));
    EXPECT_EQ(game.following(3000), GameFollowing::Pairing);
    EXPECT_FALSE(game.paired());
    EXPECT_TRUE(game.lost(3000));
    game.pairing(QStringLiteral("Подключено"));
    EXPECT_TRUE(game.paired());
    EXPECT_EQ(game.following(3000), GameFollowing::NotFollowed);
    game.game(true, 3500);
    EXPECT_EQ(game.following(3500), GameFollowing::Followed);

    // A new helper process starts from nothing.
    game.launched();
    EXPECT_EQ(game.following(3500), GameFollowing::Offline);
    EXPECT_FALSE(game.paired());
}

TEST(GameContact, AProbeHelperNeedsNoGameAndAnUnknownModeDoes) {
    GameContact probe;
    probe.ready(QStringLiteral("probe"));
    EXPECT_EQ(probe.following(0), GameFollowing::Probe);
    EXPECT_FALSE(probe.lost(1000000));
    EXPECT_FALSE(probe.paired());
    EXPECT_EQ(ch::gameFollowingCode(GameFollowing::Probe), QStringLiteral("probe"));

    for (const char* mode : {"integration", "", "something"}) {
        GameContact game;
        game.ready(QString::fromLatin1(mode));
        EXPECT_TRUE(game.integration()) << mode;
        EXPECT_EQ(game.following(0), GameFollowing::NotFollowed) << mode;
    }
}
