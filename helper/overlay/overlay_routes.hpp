// Decisions of the overlay HTTP server that depend on nothing but their inputs: which answer a request gets,
// and the content-security policy of every answer.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "json/json_text.hpp"

namespace helper {

enum class RouteKind {
    State,            // 200, the public state
    Asset,            // 200, one of the four overlay files
    NotFound,         // 404 {}
    Forbidden,        // 403 {}: the target does not begin with the capability prefix
    MethodNotAllowed, // 405 {}: POST
    NotImplemented,   // 501: any method but GET and POST
};

struct Route {
    RouteKind kind = RouteKind::NotFound;
    int status = 404;
    std::string content_type = "application/json";
    std::string asset; // file name, for RouteKind::Asset only
};

// The answer to a request with this method and raw request target (path and query as sent). Only GET
// reaches the routes; the query string and fragment are ignored; the path is compared byte for byte, never
// decoded, so only the four exact asset names can name a file.
Route route_request(std::string_view method, std::string_view target, std::string_view capability);

// The network location (host, and ":port" when given) of a URL; empty when the URL has no "//" authority.
std::string network_location(std::string_view url);

// The image origin of the policy: the location of the configuration's "backendURL", or "127.0.0.1" when the
// configuration has no (textual, non-empty) backendURL.
std::string image_origin(const Json& configuration);

// An HTTP date (IMF-fixdate, always GMT) for a time in seconds since the Unix epoch.
std::string http_date(std::time_t seconds);

// The Content-Security-Policy header value for this image origin.
std::string content_security_policy(std::string_view image_origin);

} // namespace helper
