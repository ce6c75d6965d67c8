#include "helper_link/pairing.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

using ch::ForgetGame;

TEST(PairAgain, OnlyTheGameIdIsForgottenAndOnlyWithABackend) {
    // The backend is judged before the game: a gameId without a backendURL gives NoBackend, and so
    // do a number as the URL, a list at the top level and JSON that is cut short. A missing
    // keychainAccount does not change the result.
    struct Case {
        const char* config;
        ForgetGame result;
    } cases[] = {
        {R"({"backendURL":"https://b.test","keychainAccount":"device-1","gameId":"g-7"})",
         ForgetGame::Forgotten},
        {R"({"backendURL":"https://b.test","gameId":""})", ForgetGame::Forgotten},
        {R"({"backendURL":"https://b.test","keychainAccount":"device-1"})", ForgetGame::NotPaired},
        {R"({"keychainAccount":"device-1","gameId":"g-7"})", ForgetGame::NoBackend},
        {R"({"backendURL":"","gameId":"g-7"})", ForgetGame::NoBackend},
        {R"({"backendURL":7,"gameId":"g-7"})", ForgetGame::NoBackend},
        {R"(["backendURL"])", ForgetGame::NoBackend},
        {R"({"backendURL":"https://b.test","gameId":"g-7")", ForgetGame::NoBackend},
        {"", ForgetGame::NoBackend},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ch::withoutPairedGame(c.config).result, c.result) << c.config;
}

TEST(PairAgain, TheFileKeepsEveryOtherKey) {
    QTemporaryDir dir;
    const QJsonObject before{{"backendURL", "https://b.test"},
                             {"backendCAFile", "/etc/ca.pem"},
                             {"keychainAccount", "device-1"},
                             {"gameId", "g-7"},
                             {"layout", "player-row-v1"},
                             {"nightMode", "closed"},
                             {"bindings", QJsonObject{{"sceneUUID", "s"}, {"musicUUID", "m"}}}};
    QFile file(dir.filePath("integration-config.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(before).toJson());
    // Closing flushes the buffered write; without it forgetPairedGame could read an empty or
    // partial file.
    file.close();

    EXPECT_EQ(ch::forgetPairedGame(dir.path()), ForgetGame::Forgotten);
    // Opened again by name, so this reads the file that now stands at that path.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJsonObject expected = before;
    expected.remove("gameId");
    EXPECT_EQ(QJsonDocument::fromJson(file.readAll()).object(), expected);
    file.close();
    // Again: nothing left to forget, the file untouched.
    EXPECT_EQ(ch::forgetPairedGame(dir.path()), ForgetGame::NotPaired);
    // No file at all: no backend to pair with.
    EXPECT_EQ(ch::forgetPairedGame(dir.filePath("missing")), ForgetGame::NoBackend);
}
