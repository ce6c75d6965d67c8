/*
 * Gives a test its own directory for as long as the object lives, and reads and writes files by
 * names relative to it. The journal is read through the same path, so a file that does not exist
 * yet yields no records.
 */
#include "temp_root.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace helper_test {

TempRoot::TempRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ch-helper-test-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, hence the writable buffer; afterwards pattern holds
    // the real name.
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempRoot::~TempRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempRoot::write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

void TempRoot::write_json(const std::string& name, const helper::Json& value) const {
    write(name, value.dump());
}

std::string TempRoot::read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<helper::Json> TempRoot::journal(const std::string& event) const {
    std::vector<helper::Json> records;
    std::istringstream lines(read("helper.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
        auto record = helper::Json::parse(line);
        // A record without an event field reads as "" here, so a non-empty filter skips it.
        if (event.empty() || record.value("event", "") == event) {
            records.push_back(std::move(record));
        }
    }
    return records;
}

} // namespace helper_test
