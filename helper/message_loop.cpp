#include "message_loop.hpp"

#include <utility>

#include "fixture.hpp"
#include "output.hpp"
#include "public_state.hpp"

namespace helper {

MessageLoop::MessageLoop(Context context) : context_(std::move(context)) {}

void MessageLoop::run(std::istream& input) {
    std::string line;
    while (std::getline(input, line)) {
        handle_line(line);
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
    Json fields = message;
    fields.erase("type");
    context_.journal.journal("ack", fields);
    if (context_.integration_mode && context_.on_ack) {
        context_.on_ack(message);
    }
}

void MessageLoop::handle_fixture(const Json& fixture) {
    const std::int64_t now = context_.now();
    if (wants_state_update(fixture)) {
        context_.state.replace(
            [&](const Json& previous) { return fixture_state(previous, fixture, context_.player_row, now); });
    }
    if (wants_proposal(fixture)) {
        Json proposal = fixture_proposal(fixture, authority_.epoch, now, context_.new_id);
        Json fields = Json::object();
        fields["id"] = proposal["id"];
        fields["epoch"] = proposal["epoch"];
        fields["hold"] = authority_.hold;
        context_.journal.journal("proposal", fields);
        context_.output.emit(std::move(proposal));
    }
}

} // namespace helper
