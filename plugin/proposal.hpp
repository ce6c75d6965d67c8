// A "propose" message of the helper, read once when it arrives: what it asks
// for and under which authority and times. Nothing of it is refused here; the
// checks (proposals/proposals.hpp) judge the values as read, so a field that
// is missing or of another type reads as the checks expect it (see each
// field). The message itself is kept as it came for what is written out of
// it (the ownership journal's prepared entry). Start-up recovery reads the
// prepared entry it finds stored the same way. All inline: the recovery's
// decisions build with json_values alone (the ownership fuzz target).
#pragma once

#include "json_values.hpp"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <cstdint>
#include <limits>
#include <optional>

namespace ch {

enum class ProposalAction {
    Music,   // no "action" (or one that is not a string): a volume or a gain
    Phase,   // "phase": nightfall or daybreak
    Privacy, // "privacy": the curtain over the cameras
    Unknown, // any other text
};

struct Proposal {
    QString id; // empty when missing or not a string
    ProposalAction action = ProposalAction::Music;
    std::optional<int32_t> epoch; // an integer-valued number in the 32-bit range
    // Milliseconds, on the pipeline's clock once arrived; only numbers.
    std::optional<double> due;
    std::optional<double> expires;
    // The music's level: present with the key, NaN when its value is not a
    // number.
    std::optional<double> gain;
    std::optional<double> volume;
    std::optional<bool> night; // only a boolean
    QString mode;              // "open", "closed", or anything (empty when not a string)
    // The message as it came, with due and expiry moved as the typed values.
    QJsonObject message;

    bool music() const { return action == ProposalAction::Music; }
    bool phase() const { return action == ProposalAction::Phase; }
    bool privacy() const { return action == ProposalAction::Privacy; }
    // A phase that brings the night.
    bool nightfall() const { return phase() && night.value_or(false); }
    // A phase that brings a night of the given mode.
    bool nightOf(const QString& nightMode) const { return nightfall() && mode == nightMode; }

    // Due now or earlier (a proposal without a due time is due at once).
    bool dueBy(double nowMs) const { return due.value_or(0) <= nowMs; }
    // Moves the due and expiry times (those that are numbers) by `ms`.
    void moveTimes(double ms) {
        if (due) {
            *due += ms;
            message.insert(QStringLiteral("due"), *due);
        }
        if (expires) {
            *expires += ms;
            message.insert(QStringLiteral("expires"), *expires);
        }
    }
};

namespace proposal_fields {

inline ProposalAction action(const QJsonValue& value) {
    const QString text = value.toString();
    if (text.isEmpty())
        return ProposalAction::Music;
    if (text == QLatin1String("phase"))
        return ProposalAction::Phase;
    if (text == QLatin1String("privacy"))
        return ProposalAction::Privacy;
    return ProposalAction::Unknown;
}

inline std::optional<double> number(const QJsonValue& value) {
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

// Present with the key; NaN for a value that is not a number.
inline std::optional<double> level(const QJsonObject& message, const QString& key) {
    if (!message.contains(key))
        return std::nullopt;
    return number(message.value(key)).value_or(std::numeric_limits<double>::quiet_NaN());
}

} // namespace proposal_fields

// Reads any JSON object; never fails.
inline Proposal readProposal(const QJsonObject& message) {
    Proposal proposal;
    proposal.id = message.value(QStringLiteral("id")).toString();
    proposal.action = proposal_fields::action(message.value(QStringLiteral("action")));
    proposal.epoch = readInteger(message.value(QStringLiteral("epoch")));
    proposal.due = proposal_fields::number(message.value(QStringLiteral("due")));
    proposal.expires = proposal_fields::number(message.value(QStringLiteral("expires")));
    proposal.gain = proposal_fields::level(message, QStringLiteral("gain"));
    proposal.volume = proposal_fields::level(message, QStringLiteral("volume"));
    const QJsonValue night = message.value(QStringLiteral("night"));
    if (night.isBool())
        proposal.night = night.toBool();
    proposal.mode = message.value(QStringLiteral("mode")).toString();
    proposal.message = message;
    return proposal;
}

// The text of an action as the helper sends it ("" for a music change,
// "unknown" for any text the plug-in does not know).
inline QString actionName(ProposalAction action) {
    switch (action) {
    case ProposalAction::Music:
        return {};
    case ProposalAction::Phase:
        return QStringLiteral("phase");
    case ProposalAction::Privacy:
        return QStringLiteral("privacy");
    case ProposalAction::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

} // namespace ch
