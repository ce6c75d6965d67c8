// Faults the tests inject through the driver socket.
#include "controller/controller.hpp"
#include "controller/driver_requests.hpp"
#include "json_values.hpp"
#include "obs/ui_cost.hpp"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <thread>

namespace ch {
namespace {

constexpr int64_t kMaxApplyPauseMs = 4000;

} // namespace

void addFaultInjection(RequestTable& table) {
    // The plug-in's time on the user-interface thread so far; {"reset": true}
    // starts the figures again (a benchmark's window of play).
    table[QStringLiteral("ui-cost")] = [](Controller&,
                                          const QJsonObject& request) -> std::optional<QJsonObject> {
        if (request.value(QStringLiteral("reset")).toBool())
            uiCost().reset(uiCostNowNs());
        return uiCost().summary(uiCostNowNs());
    };
    table[QStringLiteral("journal-delay")] = [](Controller& controller,
                                                const QJsonObject& request) -> std::optional<QJsonObject> {
        controller.ownershipDocument().journal.delay(
            readInteger(request.value(QStringLiteral("milliseconds")), 0));
        return std::nullopt;
    };
    table[QStringLiteral("journal-fail")] = [](Controller& controller,
                                               const QJsonObject&) -> std::optional<QJsonObject> {
        controller.ownershipDocument().journal.failNext();
        return std::nullopt;
    };
    table[QStringLiteral("pause-apply")] = [](Controller& controller,
                                              const QJsonObject& request) -> std::optional<QJsonObject> {
        controller.pauseApply(
            clampedMilliseconds(request.value(QStringLiteral("milliseconds")), kMaxApplyPauseMs));
        return std::nullopt;
    };
    table[QStringLiteral("fixture")] = [](Controller& controller,
                                          const QJsonObject& request) -> std::optional<QJsonObject> {
        QJsonObject fixture = request;
        fixture.insert(QStringLiteral("type"), QStringLiteral("fixture"));
        controller.send(fixture);
        return std::nullopt;
    };
    // The user-interface thread blocked for a while (a modal dialog, a slow
    // disk under a save), from just after this reply.
    table[QStringLiteral("ui-stall")] = [](Controller&,
                                           const QJsonObject& request) -> std::optional<QJsonObject> {
        const int milliseconds = std::clamp(request.value(QStringLiteral("milliseconds")).toInt(0), 0, 10000);
        QTimer::singleShot(
            0, [milliseconds] { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); });
        return std::nullopt;
    };
    table[QStringLiteral("kill")] = [](Controller& controller,
                                       const QJsonObject&) -> std::optional<QJsonObject> {
        controller.stopHelper(ChildStop::Kill);
        return std::nullopt;
    };
    table[QStringLiteral("hang")] = [](Controller& controller,
                                       const QJsonObject&) -> std::optional<QJsonObject> {
        controller.stopHelper(ChildStop::Hang);
        return std::nullopt;
    };
}

} // namespace ch
