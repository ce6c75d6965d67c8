#include "backend_contract.hpp"

#include "json/json_values.hpp"

namespace helper {

ContractError::ContractError(const std::string& code, const std::string& field)
    : std::runtime_error(code + " " + (field.empty() ? std::string("(state)") : field)), code_(code),
      field_(field) {}

Fields::Fields(const Json& object, std::string where) : object_(object), where_(std::move(where)) {
    if (!object_.is_object()) {
        throw ContractError("wrong_type", where_);
    }
}

std::string Fields::path(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

const Json* Fields::find(std::string_view key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

const Json& Fields::required(std::string_view key) const {
    const Json* value = find(key);
    if (!value) {
        throw ContractError("missing_field", path(key));
    }
    return *value;
}

const std::string& Fields::required_text(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_string()) {
        throw ContractError("wrong_type", path(key));
    }
    return value.get_ref<const std::string&>();
}

bool Fields::required_bool(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_boolean()) {
        throw ContractError("wrong_type", path(key));
    }
    return value.get<bool>();
}

std::int64_t Fields::required_integer(std::string_view key) const {
    const auto integer = as_int64(required(key));
    if (!integer) {
        throw ContractError("wrong_type", path(key));
    }
    return *integer;
}

double Fields::required_number(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_number()) {
        throw ContractError("wrong_type", path(key));
    }
    return value.get<double>();
}

std::string Fields::required_identifier(std::string_view key) const {
    const Json& value = required(key);
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
        return value.dump();
    }
    throw ContractError("wrong_type", path(key));
}

std::int64_t Fields::integer_or(std::string_view key, std::int64_t fallback) const {
    const Json* value = find(key);
    const auto integer = value ? as_int64(*value) : std::nullopt;
    return integer ? *integer : fallback;
}

std::string encode_path_segment(std::string_view text) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    // "." and ".." are dot segments for the server; encoded they stay one ordinary segment.
    if (out == ".") {
        return "%2E";
    }
    if (out == "..") {
        return "%2E%2E";
    }
    return out;
}

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool is_loopback_ipv4(std::string_view host) {
    int parts = 0;
    std::string_view rest = host;
    std::string first;
    while (true) {
        const auto dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string_view::npos ||
            std::stoi(std::string(part)) > 255) {
            return false;
        }
        if (parts == 0) {
            first = part;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    return parts == 4 && first == "127";
}

} // namespace

std::string backend_url_problem(std::string_view url) {
    const auto separator = url.find("://");
    if (separator == std::string_view::npos) {
        return "invalid_backend_url";
    }
    const std::string scheme = lower(url.substr(0, separator));
    if (scheme != "https" && scheme != "http") {
        return "invalid_backend_url";
    }
    std::string_view authority = url.substr(separator + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string host;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return "invalid_backend_url";
        }
        host = lower(authority.substr(0, close + 1));
    } else {
        host = lower(authority.substr(0, authority.find(':')));
    }
    if (host.empty()) {
        return "invalid_backend_url";
    }
    if (scheme == "http" && host != "localhost" && host != "[::1]" && !is_loopback_ipv4(host)) {
        return "insecure_backend_url";
    }
    return {};
}

BackendRequest pairing_request() {
    return {"/v1/broadcast/pairings", Json::object(), false};
}

std::string pairing_code_problem(std::string_view code) {
    if (code.empty()) {
        return "pairing_code_empty";
    }
    if (code.size() > kMaxPairingCodeBytes) {
        return "pairing_code_too_long";
    }
    for (const char c : code) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return "pairing_code_control_character";
        }
    }
    return {};
}

Pairing read_pairing(const Json& answer) {
    const Fields fields(answer, "");
    Pairing pairing;
    pairing.code = fields.required_identifier("code");
    const std::string problem = pairing_code_problem(pairing.code);
    if (!problem.empty()) {
        throw ContractError(problem, "code");
    }
    pairing.pairing_id = fields.required("pairingId");
    pairing.poll_token = fields.required("pollToken");
    if (pairing.pairing_id.is_null()) {
        throw ContractError("wrong_type", "pairingId");
    }
    if (pairing.poll_token.is_null()) {
        throw ContractError("wrong_type", "pollToken");
    }
    return pairing;
}

BackendRequest pairing_poll_request(const Pairing& pairing) {
    Json body = Json::object();
    body["pairingId"] = pairing.pairing_id;
    body["pollToken"] = pairing.poll_token;
    return {"/v1/broadcast/pairings/poll", std::move(body), false};
}

PairingPoll read_pairing_poll(const Json& answer) {
    const Fields fields(answer, "");
    PairingPoll poll;
    // Approved is any value but false, 0, null and empty ones (the truth of a JSON value).
    poll.approved = is_true(fields.required("approved"));
    if (!poll.approved) {
        return poll;
    }
    poll.device_token = fields.required_text("deviceToken");
    if (poll.device_token.empty()) {
        throw ContractError("wrong_type", "deviceToken");
    }
    poll.game_id = fields.required_identifier("gameId");
    if (poll.game_id.empty()) {
        throw ContractError("wrong_type", "gameId");
    }
    return poll;
}

BackendRequest state_request(std::string_view game_id) {
    return {"/v1/broadcast/games/" + encode_path_segment(game_id) + "/state", std::nullopt, true};
}

BackendRequest receipt_request(std::string_view game_id, const Receipt& receipt) {
    Json body = Json::object();
    body["commandId"] = receipt.command_id;
    body["broadcastVersion"] = receipt.broadcast_version;
    body["status"] = receipt.status;
    body["actualVolume"] = receipt.actual_volume;
    body["effects"] = receipt.effects;
    return {"/v1/broadcast/games/" + encode_path_segment(game_id) + "/receipts", std::move(body), true};
}

} // namespace helper
