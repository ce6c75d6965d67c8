// The overlay server's HTTP layer: cpp-httplib parses a request head that the gate has read whole, asks the
// server's answerer for the answer to its method and target, and writes that answer to the connection.
//
// It is built as a module of its own (overlay_http_module.cpp), loaded when the first request has to be
// answered (helper_modules.hpp): cpp-httplib as Debian builds it brings OpenSSL, zlib and Brotli with it,
// which the helper then neither maps nor relocates before it is "ready".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "module_entry.hpp"

namespace helper {

// What the overlay answers to one request.
struct HttpAnswer {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers; // in the order they are set
    std::string content;
    std::string content_type;
    // Ends the connection without an answer: nothing at all is written.
    bool drop = false;
};

// The answer to the request with this method and raw target; called on a serving thread.
using HttpAnswerer = std::function<HttpAnswer(const std::string& method, const std::string& target)>;

class HttpResponder {
public:
    virtual ~HttpResponder() = default;

    // Answers the request head `request`, which arrived whole on the non-blocking socket `fd`, writing
    // the answer by `write_deadline` at the latest. Leaves the socket open.
    virtual void answer(int fd, std::string request,
                        std::chrono::steady_clock::time_point write_deadline) = 0;
};

} // namespace helper

// The module's entry point: a responder that asks `answerer` (copied) for every answer.
extern "C" CH_HELPER_MODULE_ENTRY helper::HttpResponder*
ch_helper_new_http_responder(const helper::HttpAnswerer* answerer);
