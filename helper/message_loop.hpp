// The helper's input loop: reads the plug-in's messages line by line and handles "authority", "ack" and, in
// fixture mode, "fixture".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <string>

#include "json/json_text.hpp"

namespace helper {

class Journal;
class Output;
class PublicState;

// The authority last announced by the plug-in; -1 and HOLD until the first "authority".
struct Authority {
    std::int64_t epoch = -1;
    bool hold = true;
};

// The longest line read from the plug-in, in bytes without its line feed: the bound the plug-in puts on
// the helper's own lines, and far above its largest message.
inline constexpr std::size_t kMaxInputLineBytes = 65536;

class MessageLoop {
public:
    struct Context {
        Output& output;
        const Journal& journal;
        PublicState& state;
        bool integration_mode = false;
        bool player_row = false;
        std::function<std::string()> new_id; // a random proposal id
        std::function<std::int64_t()> now;   // wall-clock milliseconds
        // Integration mode: the integration client's receivers of "authority" and "ack" (may be empty).
        std::function<void(const Json&)> on_authority;
        std::function<void(const Json&)> on_ack;
    };

    explicit MessageLoop(Context context);

    // Handles lines until the stream ends. A line longer than kMaxInputLineBytes is dropped as it is read,
    // so that memory never grows with it.
    void run(std::istream& input);

    // Handles one line; lines that are not a JSON object, and unknown types, are skipped.
    void handle_line(const std::string& line);

    const Authority& authority() const { return authority_; }

private:
    void handle_authority(const Json& message);
    void handle_ack(const Json& message);
    void handle_fixture(const Json& fixture);

    Context context_;
    Authority authority_;
};

} // namespace helper
