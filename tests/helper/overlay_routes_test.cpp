#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/overlay_routes.hpp"

namespace {

using helper::Json;
using helper::RouteKind;

constexpr const char* kCapability = "AbC-_0123456789abcdefghijklmnopq";

TEST(OverlayRoutes, RouteByMethodCapabilityAndPath) {
    struct Case {
        std::string method;
        std::string target;
        RouteKind kind;
        int status;
        std::string content_type;
        std::string asset;
    };
    const std::string p = std::string("/") + kCapability + "/";
    const std::vector<Case> cases = {
        {"GET", p + "state", RouteKind::State, 200, "application/json", ""},
        {"GET", p + "state?x=1", RouteKind::State, 200, "application/json", ""},
        {"GET", p + "state#top", RouteKind::State, 200, "application/json", ""},
        {"GET", p + "index.html", RouteKind::Asset, 200, "text/html; charset=utf-8", "index.html"},
        {"GET", p + "index.html?v=2", RouteKind::Asset, 200, "text/html; charset=utf-8", "index.html"},
        {"GET", p + "graphic.js", RouteKind::Asset, 200, "application/javascript", "graphic.js"},
        {"GET", p + "graphic.css", RouteKind::Asset, 200, "text/css", "graphic.css"},
        {"GET", p + "card-model.mjs", RouteKind::Asset, 200, "application/javascript", "card-model.mjs"},
        {"GET", p + "favicon.ico", RouteKind::NotFound, 404, "application/json", ""},
        {"GET", p, RouteKind::NotFound, 404, "application/json", ""},
        {"GET", p + "player-row/index.html", RouteKind::NotFound, 404, "application/json", ""},
        {"GET", p + "../" + kCapability + "/state", RouteKind::NotFound, 404, "application/json", ""},
        {"GET", p + "index%2ehtml", RouteKind::NotFound, 404, "application/json", ""},
        {"GET", p + "Index.html", RouteKind::NotFound, 404, "application/json", ""},
        {"GET", p + "state/", RouteKind::NotFound, 404, "application/json", ""},
        {"GET", "/state", RouteKind::Forbidden, 403, "application/json", ""},
        {"GET", std::string("/") + kCapability, RouteKind::Forbidden, 403, "application/json", ""},
        {"GET", std::string("/") + kCapability + "x/state", RouteKind::Forbidden, 403, "application/json",
         ""},
        {"GET", "/wrong-capability/index.html", RouteKind::Forbidden, 403, "application/json", ""},
        {"GET", "//" + std::string(kCapability) + "/state", RouteKind::Forbidden, 403, "application/json",
         ""},
        {"POST", p + "state", RouteKind::MethodNotAllowed, 405, "application/json", ""},
        {"POST", "/anything", RouteKind::MethodNotAllowed, 405, "application/json", ""},
        {"PUT", p + "state", RouteKind::NotImplemented, 501, "application/json", ""},
        {"HEAD", p + "state", RouteKind::NotImplemented, 501, "application/json", ""},
        {"DELETE", "/x", RouteKind::NotImplemented, 501, "application/json", ""},
        {"get", p + "state", RouteKind::NotImplemented, 501, "application/json", ""},
    };
    for (const auto& c : cases) {
        const helper::Route route = helper::route_request(c.method, c.target, kCapability);
        EXPECT_EQ(route.kind, c.kind) << c.method << " " << c.target;
        EXPECT_EQ(route.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(route.content_type, c.content_type) << c.method << " " << c.target;
        EXPECT_EQ(route.asset, c.asset) << c.method << " " << c.target;
    }
}

TEST(OverlayRoutes, EmptyCapabilityOpensNothing) {
    EXPECT_EQ(helper::route_request("GET", "//state", "").kind, RouteKind::Forbidden);
}

TEST(OverlayRoutes, NetworkLocationOfBackendUrl) {
    struct Case {
        std::string url;
        std::string location;
    };
    const std::vector<Case> cases = {
        {"https://broadcast.corvidhall.com", "broadcast.corvidhall.com"},
        {"https://broadcast.corvidhall.com/api/v1?x=1", "broadcast.corvidhall.com"},
        {"http://backend.test:8080/api", "backend.test:8080"},
        {"http://127.0.0.1:9000", "127.0.0.1:9000"},
        {"http://[::1]:8443/x", "[::1]:8443"},
        {"https://user:secret@host.test:1/x", "host.test:1"},
        {"http://host.test#frag", "host.test"},
        {"backend.test:8080", ""},
        {"backend.test/api", ""},
        {"127.0.0.1:9000", ""},
        {"//scheme-relative.test/x", "scheme-relative.test"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::network_location(c.url), c.location) << c.url;
    }
}

TEST(OverlayRoutes, HttpDate) {
    struct Case {
        std::time_t seconds;
        std::string date;
    };
    const std::vector<Case> cases = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(helper::http_date(c.seconds), c.date);
    }
}

TEST(OverlayRoutes, ContentSecurityPolicyWithImageOrigin) {
    struct Case {
        Json configuration;
        std::string img_end;
    };
    const std::vector<Case> cases = {
        {Json::object(), "http://127.0.0.1"},
        {{{"backendURL", ""}}, "http://127.0.0.1"},
        {{{"backendURL", 5}}, "http://127.0.0.1"},
        {{{"backendURL", "http://backend.test:8080/api"}}, "http://backend.test:8080"},
        {{{"backendURL", "https://broadcast.corvidhall.com"}}, "http://broadcast.corvidhall.com"},
        {{{"backendURL", "backend.test:8080"}}, "http://"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            helper::content_security_policy(helper::image_origin(c.configuration)),
            "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' "
            "https: " +
                c.img_end + "; object-src 'none'; frame-ancestors 'none'")
            << c.configuration.dump();
    }
}

} // namespace
