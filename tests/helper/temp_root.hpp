// A fresh temporary directory per test, removed with its content afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "json/json_text.hpp"

namespace helper_test {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

    void write(const std::string& name, const std::string& content) const;
    void write_json(const std::string& name, const helper::Json& value) const;
    std::string read(const std::string& name) const;

    // The records of helper.jsonl, parsed; with `event` non-empty only those of that event.
    std::vector<helper::Json> journal(const std::string& event = {}) const;

private:
    std::filesystem::path path_;
};

} // namespace helper_test
