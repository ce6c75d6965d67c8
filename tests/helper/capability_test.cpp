#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/capability.hpp"

namespace {

struct EncodingCase {
    std::vector<unsigned char> bytes;
    std::string base64url;
    std::string hex;
};

TEST(Capability, EncodesBytesAsUnpaddedUrlSafeBase64AndLowerHex) {
    const std::vector<EncodingCase> cases = {
        {{}, "", ""},
        {{'f'}, "Zg", "66"},
        {{'f', 'o'}, "Zm8", "666f"},
        {{'f', 'o', 'o'}, "Zm9v", "666f6f"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg", "666f6f62"},
        {{0xfb, 0xff}, "-_8", "fbff"},
        {{0xfb, 0xef, 0xbe}, "----", "fbefbe"},
        {{0xff, 0xff, 0xff}, "____", "ffffff"},
        {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH", "001083105187"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::base64url_unpadded(c.bytes), c.base64url) << c.hex;
        EXPECT_EQ(helper::lower_hex(c.bytes), c.hex);
    }
}

bool all_of_alphabet(const std::string& text, const std::string& alphabet) {
    return text.find_first_not_of(alphabet) == std::string::npos;
}

TEST(Capability, CapabilityIs32UrlSafeCharactersAndNewEachTime) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string first = helper::new_capability();
    const std::string second = helper::new_capability();
    EXPECT_EQ(first.size(), 32u);
    EXPECT_TRUE(all_of_alphabet(first, alphabet)) << first;
    EXPECT_NE(first, second);
}

TEST(Capability, FixtureIdIs16LowercaseHexDigits) {
    const std::string id = helper::new_fixture_id();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_TRUE(all_of_alphabet(id, "0123456789abcdef")) << id;
    EXPECT_NE(id, helper::new_fixture_id());
}

} // namespace
