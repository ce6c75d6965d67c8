// The operator's own decisions, from the panel or the driver socket.
#include "controller.hpp"
#include "driver_requests.hpp"

#include <QDateTime>
#include <QDir>

namespace ch {

void addOperatorRequests(RequestTable& table) {
    table[QStringLiteral("pairing-code")] = [](Controller& controller,
                                               const QJsonObject&) -> std::optional<QJsonObject> {
        return QJsonObject{{QStringLiteral("code"), controller.statusLine()}};
    };
    table[QStringLiteral("resume")] = [](Controller& controller,
                                         const QJsonObject&) -> std::optional<QJsonObject> {
        controller.resume();
        return std::nullopt;
    };
    table[QStringLiteral("hold")] = [](Controller& controller,
                                       const QJsonObject&) -> std::optional<QJsonObject> {
        controller.latch(QStringLiteral("operator-HOLD"));
        return std::nullopt;
    };
    table[QStringLiteral("pair-again")] = [](Controller& controller,
                                             const QJsonObject&) -> std::optional<QJsonObject> {
        const bool started = controller.pairAgain() == Controller::PairAgain::Started;
        controller.log(QStringLiteral("driver"), {{QStringLiteral("op"), QStringLiteral("pair-again")}});
        QJsonObject reply = controller.status();
        reply.insert(QStringLiteral("pairAgain"),
                     started ? QStringLiteral("started") : QStringLiteral("no-backend"));
        return reply;
    };
    table[QStringLiteral("start-afresh")] = [](Controller& controller,
                                               const QJsonObject&) -> std::optional<QJsonObject> {
        const Controller::StartAfresh outcome = controller.startAfresh();
        controller.log(QStringLiteral("driver"), {{QStringLiteral("op"), QStringLiteral("start-afresh")}});
        static const char* const kOutcomes[] = {"started", "journal-busy", "journal-failed", "not-moved"};
        QJsonObject reply = controller.status();
        reply.insert(QStringLiteral("startAfresh"), QLatin1String(kOutcomes[static_cast<int>(outcome)]));
        return reply;
    };
    // The report archive, into the root's reports/ folder (the dock asks
    // the operator where), written in the background: the reply names the
    // file and says it is being saved; the status's "report" and the
    // "report-saved" record say how it ended.
    table[QStringLiteral("save-report")] = [](Controller& controller,
                                              const QJsonObject&) -> std::optional<QJsonObject> {
        const QString folder = controller.root() + QStringLiteral("/reports");
        const QString path = folder + QStringLiteral("/corvidhall-report-") +
                             QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) +
                             QStringLiteral(".tar.gz");
        QString error;
        if (!QDir().mkpath(folder))
            error = QStringLiteral("no-folder");
        else if (!controller.saveReportInBackground(path))
            error = QStringLiteral("busy");
        return QJsonObject{{QStringLiteral("report"), error.isEmpty() ? path : QString()},
                           {QStringLiteral("saving"), error.isEmpty()},
                           {QStringLiteral("error"), error}};
    };
    table[QStringLiteral("overlay-address")] = [](Controller& controller,
                                                  const QJsonObject&) -> std::optional<QJsonObject> {
        return QJsonObject{{QStringLiteral("address"), controller.overlayAddress()}};
    };
    table[QStringLiteral("restart")] = [](Controller& controller,
                                          const QJsonObject&) -> std::optional<QJsonObject> {
        controller.restartHelper();
        return std::nullopt;
    };
}

const RequestTable& driverRequests() {
    // The table is built once, on the first call, and is constant from then on. A name registered
    // twice keeps the handler assigned last.
    static const RequestTable table = [] {
        RequestTable all;
        addOperatorRequests(all);
        addOperatorHandRequests(all);
        addFaultInjection(all);
        return all;
    }();
    return table;
}

} // namespace ch
