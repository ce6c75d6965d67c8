// The operator's HOLD and AUTO from a hotkey or an obs-websocket request:
// the dock's decisions, told back as the remote status.
#include "controller.hpp"
#include "obs/texts.hpp"

namespace ch {

QJsonObject Controller::remoteStatus() const {
    RemoteFacts facts;
    facts.hold = authority.hold();
    if (facts.hold) {
        facts.holdReason = view.holdCode();
        facts.holdReasonText = shown(view.holdReason(), moduleText);
    }
    facts.online = helper.online();
    // Paired: an integration helper runs with the device paired to a game (a
    // probe helper has none: "game" says "probe").
    facts.paired = facts.online && game.paired();
    facts.game = gameFollowingCode(gameFollowing());
    facts.night = nightControls.cover();
    if (!view.activities().empty()) {
        const Activity& last = view.activities().front();
        facts.lastAction = QJsonObject{{QStringLiteral("at"), static_cast<double>(last.atMs)},
                                       {QStringLiteral("text"), shown(last, moduleText)}};
    }
    return ch::remoteStatus(facts);
}

// Asking for the state already in force changes nothing and still answers "ok" true with the
// current status. An unknown input returns before anything is logged.
QJsonObject Controller::operatorInput(OperatorInput input, const QString& via) {
    if (input == OperatorInput::Unknown)
        return QJsonObject{{QStringLiteral("ok"), false},
                           {QStringLiteral("error"), QStringLiteral("unknown-request")}};
    if (input != OperatorInput::Status)
        log(QStringLiteral("operator-input"),
            {{QStringLiteral("via"), via},
             {QStringLiteral("input"),
              input == OperatorInput::Hold ? QStringLiteral("HOLD") : QStringLiteral("AUTO")}});
    QJsonObject reply;
    if (input == OperatorInput::Hold && !authority.hold()) {
        latch(QStringLiteral("operator-HOLD"));
    } else if (input == OperatorInput::Auto && authority.hold()) {
        resume();
        // Whether resume() succeeded is read from the authority afterwards: still in HOLD means
        // AUTO was refused, and the reply carries the status together with the refusal's code and
        // text.
        if (authority.hold()) {
            reply = remoteStatus();
            reply.insert(QStringLiteral("ok"), false);
            reply.insert(QStringLiteral("refusal"), autoRefusalCode(view.refusal()));
            reply.insert(QStringLiteral("refusalText"), moduleText(autoRefusalKey(view.refusal())));
            return reply;
        }
    }
    reply = remoteStatus();
    reply.insert(QStringLiteral("ok"), true);
    return reply;
}

// The listener is optional. It receives a status built at the moment of the call, so the authority
// must already have changed by then.
void Controller::modeChanged() {
    if (modeListener)
        modeListener(remoteStatus());
}

} // namespace ch
