// The helper's one writer of whole files.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "durable_file.hpp"
#include "temp_root.hpp"

namespace {

using helper_test::TempRoot;

TEST(DurableFile, ReplacesTheFileWholeAndLeavesNoTemporary) {
    TempRoot root;
    root.write("state.json", std::string(10000, 'o'));
    EXPECT_EQ(helper::write_file_durably(root / "state.json", root / "state.tmp", "{\"new\": true}"), "");
    EXPECT_EQ(root.read("state.json"), "{\"new\": true}");
    EXPECT_FALSE(std::filesystem::exists(root / "state.tmp"));
    // A file that did not exist yet.
    EXPECT_EQ(helper::write_file_durably(root / "fresh.json", root / "fresh.tmp", ""), "");
    EXPECT_TRUE(std::filesystem::exists(root / "fresh.json"));
}

TEST(DurableFile, AFailureLeavesTheFileAsItWasAndSaysWhichStepFailed) {
    TempRoot root;
    root.write("state.json", "old");
    // The temporary name is taken by a directory: nothing can be written through it.
    std::filesystem::create_directory(root / "state.tmp");
    const std::string error = helper::write_file_durably(root / "state.json", root / "state.tmp", "new");
    EXPECT_EQ(error.rfind("open: ", 0), 0u) << error;
    EXPECT_EQ(root.read("state.json"), "old");

    // A directory that does not exist.
    const std::string missing =
        helper::write_file_durably(root / "gone" / "state.json", root / "gone" / "state.tmp", "new");
    EXPECT_EQ(missing.rfind("open: ", 0), 0u) << missing;

    // The target is a directory that is not empty: the rename fails and the temporary is removed.
    root.write("target/inside", "x");
    const std::string rename = helper::write_file_durably(root / "target", root / "target.tmp", "new");
    EXPECT_EQ(rename.rfind("rename: ", 0), 0u) << rename;
    EXPECT_FALSE(std::filesystem::exists(root / "target.tmp"));
}

} // namespace
