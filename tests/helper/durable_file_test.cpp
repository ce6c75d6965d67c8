// The helper's one writer of whole files.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/durable_file.hpp"
#include "temp_root.hpp"

namespace {

using helper_test::TempRoot;

// The files of the root whose names start with `prefix`.
int files_starting(const TempRoot& root, const std::string& prefix) {
    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
        found += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return found;
}

TEST(DurableFile, ReplacesTheFileWholeAndLeavesNoTemporary) {
    TempRoot root;
    root.write("state.json", std::string(10000, 'o'));
    EXPECT_EQ(helper::write_file_durably(root / "state.json", root / "state.tmp", "{\"new\": true}"), "");
    EXPECT_EQ(root.read("state.json"), "{\"new\": true}");
    EXPECT_EQ(files_starting(root, "state.tmp"), 0);
    // A file that did not exist yet.
    EXPECT_EQ(helper::write_file_durably(root / "fresh.json", root / "fresh.tmp", ""), "");
    EXPECT_TRUE(std::filesystem::exists(root / "fresh.json"));
}

TEST(DurableFile, AFailureLeavesTheFileAsItWasAndSaysWhichStepFailed) {
    TempRoot root;
    root.write("state.json", "old");
    EXPECT_EQ(root.read("state.json"), "old");

    // A directory that does not exist.
    const std::string missing =
        helper::write_file_durably(root / "gone" / "state.json", root / "gone" / "state.tmp", "new");
    EXPECT_EQ(missing.rfind("open: ", 0), 0u) << missing;

    // The target is a directory that is not empty: the rename fails and the temporary is removed.
    root.write("target/inside", "x");
    const std::string rename = helper::write_file_durably(root / "target", root / "target.tmp", "new");
    EXPECT_EQ(rename.rfind("rename: ", 0), 0u) << rename;
    EXPECT_EQ(files_starting(root, "target.tmp"), 0);
}

// Two writers of one file at once (two helpers on one root): every write succeeds, and the file always
// holds one of them whole.
// The file is flushed before the rename and the directory after it; a flush that fails is a failed write,
// said as such, and one that fails before the rename leaves the old file.
TEST(DurableFile, EachFlushIsMadeAndAFailedOneFailsTheWrite) {
    struct Case {
        int failing;       // which flush fails (1: the file's, 2: the directory's; 0: none)
        std::string error; // the start of the error text
        std::string content;
    };
    const std::vector<Case> cases = {
        {0, "", "new"},
        {1, "fsync: Input/output error", "old"},
        {2, "fsync directory: Input/output error", "new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        TempRoot root;
        root.write("state.json", "old");
        std::vector<std::string> flushed;
        const helper::FileSync sync = [&](int fd) {
            struct stat status {};
            ::fstat(fd, &status);
            flushed.push_back(S_ISDIR(status.st_mode) ? "directory" : "file");
            if (static_cast<int>(flushed.size()) == c.failing) {
                errno = EIO;
                return -1;
            }
            return ::fsync(fd);
        };
        const std::string error =
            helper::write_file_durably(root / "state.json", root / "state.tmp", "new", sync);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(error.empty(), c.failing == 0);
        EXPECT_EQ(root.read("state.json"), c.content);
        EXPECT_EQ(files_starting(root, "state.tmp"), 0);
        const std::vector<std::string> expected =
            c.failing == 1 ? std::vector<std::string>{"file"} : std::vector<std::string>{"file", "directory"};
        EXPECT_EQ(flushed, expected);
    }
}

// macOS's flush: F_FULLFSYNC on the file and then on the directory, fsync in its place only where the file
// system refuses F_FULLFSYNC, and a failure of either a failed write. The two calls are stand-ins that say
// which was made on what (and then flush for real).
TEST(DurableFile, TheFlushGoesThroughTheDriveCacheAndFallsBackOnlyWhenRefused) {
    struct Case {
        std::string name;
        int full_errno;  // errno of F_FULLFSYNC, 0: it succeeds
        int plain_errno; // errno of fsync, 0: it succeeds
        std::vector<std::string> calls;
        std::string error; // the start of the error text; empty: written
    };
    const std::vector<Case> cases = {
        {"F_FULLFSYNC works", 0, 0, {"full file", "full directory"}, ""},
        {"refused (ENOTSUP)",
         ENOTSUP,
         0,
         {"full file", "fsync file", "full directory", "fsync directory"},
         ""},
        {"refused (EINVAL)", EINVAL, 0, {"full file", "fsync file", "full directory", "fsync directory"}, ""},
        {"refused (ENOTTY)", ENOTTY, 0, {"full file", "fsync file", "full directory", "fsync directory"}, ""},
        {"refused, and fsync fails too",
         ENOTSUP,
         EIO,
         {"full file", "fsync file"},
         "fsync: Input/output error"},
        {"an I/O error is no refusal", EIO, 0, {"full file"}, "fsync: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot root;
        root.write("state.json", "old");
        std::vector<std::string> calls;
        auto recording = [&](const char* name, int fails_with) {
            return [&calls, name, fails_with](int fd) {
                struct stat status {};
                ::fstat(fd, &status);
                calls.push_back(std::string(name) + (S_ISDIR(status.st_mode) ? " directory" : " file"));
                if (fails_with != 0) {
                    errno = fails_with;
                    return -1;
                }
                return ::fsync(fd);
            };
        };
        const helper::FileSync full = recording("full", c.full_errno);
        const helper::FileSync plain = recording("fsync", c.plain_errno);
        const std::string error =
            helper::write_file_durably(root / "state.json", root / "state.tmp", "new", [&](int fd) {
                return helper::sync_through_drive_cache(fd, full, plain);
            });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(error.substr(0, c.error.size()), c.error);
        EXPECT_EQ(error.empty(), c.error.empty()) << error;
        EXPECT_EQ(root.read("state.json"), c.error.empty() ? "new" : "old");
        EXPECT_EQ(files_starting(root, "state.tmp"), 0);
    }
}

// Off macOS the platform's flush is fsync itself, which flushes the drive's cache there; full_fsync is
// fsync too, so the fallback above never changes what a Linux build does.
TEST(DurableFile, ThePlatformsFlushFlushesARealFile) {
    TempRoot root;
    root.write("f", "x");
    const int fd = ::open((root / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(helper::platform_sync(fd), 0);
    EXPECT_EQ(helper::full_fsync(fd), 0);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(helper::platform_sync(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(DurableFile, TwoWritersOfOneFileNeverCollide) {
    TempRoot root;
    const std::string contents[] = {std::string(20000, 'a'), std::string(30000, 'b')};
    std::vector<std::string> errors[2];
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 100; ++i) {
                const std::string error = helper::write_file_durably(root / "public-state.json",
                                                                     root / "public-state.tmp", contents[w]);
                if (!error.empty()) {
                    errors[w].push_back(error);
                }
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_TRUE(errors[0].empty()) << errors[0].front();
    EXPECT_TRUE(errors[1].empty()) << errors[1].front();
    const std::string final_content = root.read("public-state.json");
    EXPECT_TRUE(final_content == contents[0] || final_content == contents[1]);
    EXPECT_EQ(files_starting(root, "public-state.tmp"), 0);
}

} // namespace
