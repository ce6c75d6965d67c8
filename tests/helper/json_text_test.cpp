#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_text.hpp"

namespace {

using helper::Json;

TEST(JsonText, SpacedFormUsesCommaSpaceAndColonSpaceAndKeepsUtf8) {
    struct Case {
        Json value;
        std::string spaced;
    };
    const std::vector<Case> cases = {
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json{{"type", "heartbeat"}, {"session", "s"}}, R"({"type": "heartbeat", "session": "s"})"},
        {Json{{"a", Json::array({1, 2.5, nullptr, true})}}, R"({"a": [1, 2.5, null, true]})"},
        {Json{{"player", "Проверка 1"}}, "{\"player\": \"Проверка 1\"}"},
        {Json{{"n", Json{{"x", Json::object()}, {"y", Json::array()}}}}, R"({"n": {"x": {}, "y": []}})"},
        {Json{{"q", "a\"b\n"}}, R"({"q": "a\"b\n"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::dump_spaced(c.value), c.spaced);
    }
}

TEST(JsonText, EscapedFormIsCompactWithUnicodeEscapes) {
    EXPECT_EQ(helper::dump_escaped(Json{{"player", "Тест"}, {"n", 1}}),
              R"({"player":"\u0422\u0435\u0441\u0442","n":1})");
}

TEST(JsonText, ParseObjectAcceptsOnlyValidJsonObjects) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {R"({"type":"ack"})", true},
        {"{\"type\":\"ack\"}\r", true},
        {R"({"b":"Проверка"})", true},
        {"", false},
        {"not json", false},
        {"[1,2]", false},
        {"42", false},
        {R"({"type":"ack")", false},
        {"{\"a\":\"\xff\xfe\"}", false},
        {"\xc3\x28", false},
        {R"({"a":"\ud800"})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::parse_object(c.text).has_value(), c.accepted) << c.text;
    }
}

TEST(JsonText, ParseObjectKeepsKeyOrder) {
    const auto parsed = helper::parse_object(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->dump(), R"({"z":1,"a":2,"m":3})");
}

} // namespace
