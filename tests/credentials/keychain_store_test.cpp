// The macOS keychain store's own code, run here against a stand-in of the `security` tool
// (security_standin.py, reached through a link named `security` in a fresh directory per test). The stand-in
// records every run's argument list and standard input, which is what these tests look at.
#include "build_paths.hpp"
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "credentials/keychain_store.hpp"

namespace {

namespace fs = std::filesystem;
using helper::CredentialError;
using helper::kCredentialService;
using nlohmann::json;

// A directory holding a `security` link to the stand-in; the stand-in keeps its keychain and records there.
class StandinTool {
public:
    StandinTool() {
        std::string pattern = (fs::temp_directory_path() / "ch-keychain-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        fs::create_symlink(build_paths::get("CH_SECURITY_STANDIN"), dir_ / "security");
    }
    ~StandinTool() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    StandinTool(const StandinTool&) = delete;
    StandinTool& operator=(const StandinTool&) = delete;

    std::string path() const { return (dir_ / "security").string(); }

    void set_marker(const std::string& name, const std::string& content) const {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }

    // Every run of the tool so far, oldest first.
    std::vector<json> calls() const {
        std::vector<json> records;
        std::ifstream in(dir_ / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            records.push_back(json::parse(line));
        }
        return records;
    }

    // The process ids of the runs that hung (the "hang" marker).
    std::vector<pid_t> hung_pids() const {
        std::vector<pid_t> pids;
        std::ifstream in(dir_ / "hung.pid");
        for (long pid = 0; in >> pid;) {
            pids.push_back(static_cast<pid_t>(pid));
        }
        return pids;
    }

    json items() const {
        std::ifstream in(dir_ / "keychain.json");
        return in ? json::parse(in) : json::array();
    }

private:
    fs::path dir_;
};

std::vector<std::string> find_arguments(const std::string& account) {
    return {"find-generic-password", "-s", kCredentialService, "-a", account, "-w"};
}

std::vector<std::string> add_command(const std::string& account, const std::string& token) {
    return {"add-generic-password", "-U", "-s", kCredentialService, "-a", account, "-w", token};
}

std::string error_of(helper::CredentialStore& store, const std::string& account, const std::string& token) {
    try {
        store.save_token(account, token);
    } catch (const CredentialError& error) {
        return error.what();
    }
    return "(saved)";
}

TEST(KeychainStore, SavesThroughStandardInputAndUpdatesTheItem) {
    const StandinTool tool;
    auto store = helper::keychain_credential_store(tool.path());
    const std::string account = "device-0f8fad5b-d9cb-469f-a165-70867728950e";

    EXPECT_EQ(store->read_token(account), std::nullopt) << "no item yet (the tool exits 44)";
    auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["arguments"].get<std::vector<std::string>>(), find_arguments(account));

    store->save_token(account, "first token/+=");
    EXPECT_EQ(store->read_token(account), std::optional<std::string>("first token/+="));
    // Saving again updates the item in place (without -U the tool refuses a duplicate with 45).
    store->save_token(account, "second-token");
    EXPECT_EQ(store->read_token(account), std::optional<std::string>("second-token"));
    ASSERT_EQ(tool.items().size(), 1u);
    EXPECT_EQ(tool.items()[0]["service"], kCredentialService);
    EXPECT_EQ(tool.items()[0]["account"], account);

    // Another account (one the interactive line has to quote) has an item of its own.
    store->save_token("device with spaces", "token-of-b");
    EXPECT_EQ(store->read_token("device with spaces"), std::optional<std::string>("token-of-b"));
    EXPECT_EQ(store->read_token(account), std::optional<std::string>("second-token"));
    // A store made afresh, as in a new helper process, finds the same items.
    EXPECT_EQ(helper::keychain_credential_store(tool.path())->read_token(account),
              std::optional<std::string>("second-token"));

    calls = tool.calls();
    std::vector<std::vector<std::string>> saves;
    for (const auto& call : calls) {
        const auto arguments = call["arguments"].get<std::vector<std::string>>();
        for (const auto& argument : arguments) {
            for (const char* token : {"first token", "second-token", "token-of-b"}) {
                EXPECT_EQ(argument.find(token), std::string::npos) << "a token in an argument list";
            }
        }
        if (arguments == std::vector<std::string>{"-i"}) {
            ASSERT_EQ(call["commands"].size(), 1u) << call["stdin"];
            saves.push_back(call["commands"][0].get<std::vector<std::string>>());
        } else {
            EXPECT_EQ(arguments[0], "find-generic-password");
            EXPECT_EQ(call["stdin"], "") << "nothing is written to a reading tool";
        }
    }
    const std::vector<std::vector<std::string>> expected_saves = {
        add_command(account, "first token/+="),
        add_command(account, "second-token"),
        add_command("device with spaces", "token-of-b"),
    };
    EXPECT_EQ(saves, expected_saves);
}

TEST(KeychainStore, ReadsTheToolsOutputWithoutSurroundingWhiteSpace) {
    const StandinTool tool;
    auto store = helper::keychain_credential_store(tool.path());
    store->save_token("device-a", "token-a");
    // The shadowing item's text comes back as the tool prints it, with white space around it.
    tool.set_marker("shadow", "  \tshadowed-token \r\n");
    EXPECT_EQ(store->read_token("device-a"), std::optional<std::string>("shadowed-token"));
}

TEST(KeychainStore, FailedOrUnverifiedSavesAreRefused) {
    struct Case {
        const char* name;
        const char* marker; // file that makes the stand-in misbehave, or nullptr
        const char* marker_content;
        std::string account;
        std::string token;
        bool tool_runs; // false: refused before any run of the tool
        bool stored;    // whether the keychain holds an item afterwards
    };
    const Case cases[] = {
        {"another item shadows ours", "shadow", "someone-elses-token", "device-a", "token-a", true, true},
        {"the tool reports a failure", "add-fails", "51", "device-a", "token-a", true, false},
        {"the tool reports success but stores nothing", "add-ignored", "", "device-a", "token-a", true,
         false},
        {"empty token", nullptr, nullptr, "device-a", "", false, false},
        {"token with a double quote", nullptr, nullptr, "device-a", "tok\"en", false, false},
        {"token with a backslash", nullptr, nullptr, "device-a", "tok\\en", false, false},
        {"token with a line break", nullptr, nullptr, "device-a", "tok\nadd-generic-password", false, false},
        {"account with a double quote", nullptr, nullptr, "device\"a", "token-a", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StandinTool tool;
        if (c.marker) {
            tool.set_marker(c.marker, c.marker_content);
        }
        auto store = helper::keychain_credential_store(tool.path());
        EXPECT_EQ(error_of(*store, c.account, c.token), "secure_store_verification_failed");
        EXPECT_EQ(tool.calls().empty(), !c.tool_runs);
        EXPECT_EQ(tool.items().size(), c.stored ? 1u : 0u);
    }
}

// A tool that never ends (a keychain that does not answer) is killed at the time-out and the operation
// fails with the store's error, instead of blocking the helper's worker for good.
TEST(KeychainStore, AToolThatNeverEndsIsKilledAtTheTimeOut) {
    struct Case {
        const char* hang_on;
        bool saving;
    };
    for (const auto& c : {Case{"find-generic-password", false}, Case{"add-generic-password", true},
                          Case{"find-generic-password", true}}) {
        SCOPED_TRACE(std::string(c.hang_on) + (c.saving ? " while saving" : " while reading"));
        const StandinTool tool;
        // Long enough for a run that does end, on a loaded machine.
        auto store = helper::keychain_credential_store(tool.path(), std::chrono::milliseconds(2000));
        if (std::string(c.hang_on) == "find-generic-password") {
            // The item exists; its read-back hangs.
            helper::keychain_credential_store(tool.path())->save_token("device-a", "token-a");
        }
        tool.set_marker("hang", c.hang_on);
        std::string error = "(none)";
        try {
            if (c.saving) {
                store->save_token("device-a", "token-b");
            } else {
                store->read_token("device-a");
            }
        } catch (const CredentialError& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, "credential_store_timed_out");
        // The hung tool was killed and reaped: its process is gone.
        const auto pids = tool.hung_pids();
        ASSERT_EQ(pids.size(), 1u);
        EXPECT_EQ(::kill(pids[0], 0), -1);
        EXPECT_EQ(errno, ESRCH);
    }
}

TEST(KeychainStore, AMissingToolGivesNoTokenAndRefusesToSave) {
    const StandinTool tool;
    auto store = helper::keychain_credential_store(tool.path() + "-missing");
    EXPECT_EQ(store->read_token("device-a"), std::nullopt);
    EXPECT_EQ(error_of(*store, "device-a", "token-a"), "secure_store_verification_failed");
}

} // namespace

int main(int argc, char** argv) {
    // As in the helper: a tool that ends without reading its input must not end this process.
    std::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
