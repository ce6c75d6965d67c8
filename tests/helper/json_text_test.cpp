#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/json_text.hpp"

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
    // Each Cyrillic letter becomes a six-character escape, so the output is plain ASCII.
    EXPECT_EQ(helper::dump_escaped(Json{{"player", "Тест"}, {"n", 1}}),
              R"({"player":"\u0422\u0435\u0441\u0442","n":1})");
}

TEST(JsonText, ParseObjectAcceptsOnlyValidJsonObjects) {
    struct Case {
        std::string text;
        bool accepted;
    };
    // A trailing carriage return is whitespace to JSON, so lines ending in CR LF pass. The refused
    // rows near the end hold bytes that are not valid UTF-8 and an escape for half of a surrogate
    // pair.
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

std::string nested(std::size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// {"a":{"a":...{}...}}: `depth` objects, one inside the other.
std::string nested_objects(std::size_t depth) {
    std::string text;
    // Counting starts at 1 because the innermost {} is a level too: depth 3 gives {"a":{"a":{}}}.
    for (std::size_t i = 1; i < depth; ++i) {
        text += "{\"a\":";
    }
    return text + "{}" + std::string(depth - 1, '}');
}

TEST(JsonText, NestingDeeperThanTheBoundIsRefusedBeforeParsing) {
    using helper::kMaxJsonDepth;
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // The enclosing object counts as one level, so kMaxJsonDepth - 1 arrays inside it just fit.
    // Brackets within a text are not levels, even after an escaped quote.
    const std::vector<Case> cases = {
        {"at the bound", "{\"a\":" + nested(kMaxJsonDepth - 1) + "}", true},
        {"one level more", "{\"a\":" + nested(kMaxJsonDepth) + "}", false},
        {"objects at the bound", nested_objects(kMaxJsonDepth), true},
        {"objects one level more", nested_objects(kMaxJsonDepth + 1), false},
        {"brackets inside a text do not count", "{\"a\":\"" + std::string(1000, '[') + "\"}", true},
        {"an escaped quote does not end the text", "{\"a\":\"\\\"" + std::string(1000, '[') + "\"}", true},
        {"a million arrays", "{\"design\":" + nested(1000000) + "}", false},
        {"a million unclosed arrays", "{\"ack\":" + std::string(1000000, '['), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::parse_object(c.text).has_value(), c.accepted) << c.name;
        // The scan has to give the same verdict by itself, including for arrays that are never
        // closed.
        EXPECT_EQ(helper::nesting_within(c.text), c.accepted) << c.name;
    }
    // Not only objects: any value of the transport's answers.
    EXPECT_TRUE(helper::parse_json(nested(kMaxJsonDepth)).is_array());
    EXPECT_TRUE(helper::parse_json(nested(kMaxJsonDepth + 1)).is_discarded());
}

TEST(JsonText, ParseObjectKeepsKeyOrder) {
    const auto parsed = helper::parse_object(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(parsed);
    // A type that sorts its keys would write a, m, z here.
    EXPECT_EQ(parsed->dump(), R"({"z":1,"a":2,"m":3})");
}

} // namespace
