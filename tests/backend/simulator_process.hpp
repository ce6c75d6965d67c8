// The simulator binary as a child process, and an HTTP client for its control routes: the tests that run
// the helper binary meet the backend over the network, as the helper does.
#pragma once

#include "build_paths.hpp"
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "helper_process.hpp"
#include "json/json_text.hpp"
#include "temp_root.hpp"

namespace backend_test {

struct SimulatorProcess {
    std::unique_ptr<helper_test::HelperProcess> process;
    std::string url;
    std::filesystem::path ca_file;

    // Starts the simulator program with `arguments` (its standard error in `scratch`) and waits for its URL.
    SimulatorProcess(const helper_test::TempRoot& scratch, std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), build_paths::get("CH_SIMULATOR_BINARY"));
        process = std::make_unique<helper_test::HelperProcess>(arguments, scratch / "simulator-stderr.log");
        url = process->read_line(std::chrono::seconds(10)).value_or("");
        ca_file = scratch / "certs" / "ca.pem";
    }

    httplib::Client client() const {
        httplib::Client client(url);
        client.set_ca_cert_path(ca_file.c_str());
        client.set_read_timeout(5, 0);
        return client;
    }

    helper::Json get(const std::string& control) const {
        auto result = client().Get(("/control/" + control).c_str());
        return result && result->status == 200 ? helper::Json::parse(result->body) : helper::Json();
    }

    // POST /control/NAME: the answer, null unless it was 200.
    helper::Json post(const std::string& control, const helper::Json& body = helper::Json::object()) const {
        auto result = client().Post(("/control/" + control).c_str(), body.dump(), "application/json");
        return result && result->status == 200 ? helper::Json::parse(result->body) : helper::Json();
    }

    helper::Json receipt(const std::string& command_id) const {
        for (const auto& receipt : get("receipts")) {
            if (receipt.at("commandId") == command_id) {
                return receipt;
            }
        }
        return helper::Json();
    }

    int requests(const std::string& route) const { return get("stats").value(route, 0); }
};

} // namespace backend_test
