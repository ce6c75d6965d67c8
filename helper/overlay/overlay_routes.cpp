#include "overlay_routes.hpp"

#include <array>
#include <cctype>
#include <cstdio>

namespace helper {

namespace {

struct AssetType {
    const char* name;
    const char* content_type;
};

constexpr std::array<AssetType, 4> kAssets{{
    {"index.html", "text/html; charset=utf-8"},
    {"graphic.js", "application/javascript"},
    {"graphic.css", "text/css"},
    {"card-model.mjs", "application/javascript"},
}};

Route status_route(RouteKind kind, int status) {
    Route route;
    route.kind = kind;
    route.status = status;
    return route;
}

bool is_scheme(std::string_view text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

} // namespace

Route route_request(std::string_view method, std::string_view target, std::string_view capability) {
    if (method == "POST") {
        return status_route(RouteKind::MethodNotAllowed, 405);
    }
    if (method != "GET") {
        return status_route(RouteKind::NotImplemented, 501);
    }
    const std::string prefix = "/" + std::string(capability) + "/";
    if (capability.empty() || target.substr(0, prefix.size()) != prefix) {
        return status_route(RouteKind::Forbidden, 403);
    }
    std::string_view path = target.substr(prefix.size());
    path = path.substr(0, path.find_first_of("?#"));
    if (path == "state") {
        return status_route(RouteKind::State, 200);
    }
    for (const auto& asset : kAssets) {
        if (path == asset.name) {
            Route route = status_route(RouteKind::Asset, 200);
            route.content_type = asset.content_type;
            route.asset = asset.name;
            return route;
        }
    }
    return status_route(RouteKind::NotFound, 404);
}

std::string network_location(std::string_view url) {
    std::string_view rest = url;
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && is_scheme(rest.substr(0, colon))) {
        rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) != "//") {
        return {};
    }
    rest.remove_prefix(2);
    std::string_view location = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = location.rfind('@');
    if (at != std::string_view::npos) {
        location.remove_prefix(at + 1); // user information is no part of an origin
    }
    return std::string(location);
}

std::string image_origin(const Json& configuration) {
    if (configuration.is_object()) {
        const auto it = configuration.find("backendURL");
        if (it != configuration.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            return network_location(it->get_ref<const std::string&>());
        }
    }
    return network_location("http://127.0.0.1");
}

std::string http_date(std::time_t seconds) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                  months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string content_security_policy(std::string_view image_origin) {
    std::string policy = "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                         "img-src 'self' https: http://";
    policy += image_origin;
    policy += "; object-src 'none'; frame-ancestors 'none'";
    return policy;
}

} // namespace helper
