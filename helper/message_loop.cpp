#include "message_loop.hpp"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "runtime/output.hpp"
#include "overlay/public_state.hpp"

namespace helper {

MessageLoop::MessageLoop(Context context) : context_(std::move(context)) {}

void MessageLoop::run(std::istream& input) {
    std::vector<char> buffer(kMaxInputLineBytes + 1); // the line and getline's terminating NUL
    for (;;) {
        input.getline(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize stored = input.gcount();
        // A last line without a line feed sets only eof, so it is still handled; the next getline
        // then stores nothing and ends the loop.
        if (input.bad() || (input.fail() && stored == 0)) {
            return; // the end of the input (or a read error)
        }
        if (input.fail()) {
            // kMaxInputLineBytes stored and still no line feed: the rest of the line is skipped unread.
            input.clear();
            // ignore does nothing on a failed stream, hence the clear before it.
            input.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            continue;
        }
        // gcount counts the line feed when one ended the line (not at the end of the input).
        const auto length = static_cast<std::size_t>(input.eof() ? stored : stored - 1);
        // "{}" with its line feed gives a count of 3 and a length of 2; an empty line gives length
        // 0 and parse_object refuses it.
        handle_line(std::string(buffer.data(), length));
    }
}

void MessageLoop::handle_line(const std::string& line) {
    const auto message = parse_object(line);
    if (!message) {
        return;
    }
    const auto type = message->find("type");
    if (type == message->end() || !type->is_string()) {
        return;
    }
    const auto& name = type->get_ref<const std::string&>();
    if (name == "authority") {
        handle_authority(*message);
    } else if (name == "ack") {
        handle_ack(*message);
    } else if (name == "fixture" && !context_.integration_mode) {
        handle_fixture(*message);
    }
}

// Each message replaces both fields: a missing or non-integer epoch becomes -1 and a missing or
// non-boolean hold becomes false, whatever was stored before.
void MessageLoop::handle_authority(const Json& message) {
    const auto epoch = message.find("epoch");
    const auto hold = message.find("hold");
    authority_.epoch = epoch != message.end() && epoch->is_number_integer() ? epoch->get<std::int64_t>() : -1;
    authority_.hold = hold != message.end() && hold->is_boolean() && hold->get<bool>();
    if (context_.integration_mode && context_.on_authority) {
        context_.on_authority(message);
    }
}

void MessageLoop::handle_ack(const Json& message) {
    // Erases from a copy, since the callback below receives the message with its type.
    Json fields = message;
    fields.erase("type");
    context_.journal.journal("ack", fields);
    if (context_.integration_mode && context_.on_ack) {
        context_.on_ack(message);
    }
}

void MessageLoop::handle_fixture(const Json& fixture) {
    // One reading of the clock serves both the state and the proposal.
    const std::int64_t now = context_.now();
    if (wants_state_update(fixture)) {
        context_.state.replace(
            [&](const Json& previous) { return fixture_state(previous, fixture, context_.player_row, now); });
    }
    if (wants_proposal(fixture)) {
        Json proposal = fixture_proposal(fixture, authority_.epoch, now, context_.new_id);
        // The record is filled and written before the proposal is moved into the output.
        Json fields = Json::object();
        fields["id"] = proposal["id"];
        fields["epoch"] = proposal["epoch"];
        fields["hold"] = authority_.hold;
        context_.journal.journal("proposal", fields);
        context_.output.emit(std::move(proposal));
    }
}

} // namespace helper
