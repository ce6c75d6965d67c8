#include "night_baselines.hpp"

namespace ch {

std::optional<NightLook> nightLook(const QString& mode) {
    if (mode == QLatin1String("open"))
        return NightLook{true, false, true};
    if (mode == QLatin1String("closed"))
        return NightLook{true, true, false};
    return std::nullopt;
}

CaptureNeeds capturesFor(const Proposal& proposal) {
    const bool nightfall = proposal.nightfall();
    return {proposal.privacy() || nightfall, nightfall};
}

void captureBaseline(std::optional<bool>& baseline, bool now) {
    if (!baseline)
        baseline = now;
}

void adoptBaseline(std::optional<bool>& baseline, bool now) {
    if (baseline)
        baseline = now;
}

bool releaseBaseline(std::optional<bool>& baseline, bool now) {
    // Read before reset() empties the optional; a second release in a row returns its own `now`.
    const bool value = baseline.value_or(now);
    baseline.reset();
    return value;
}

QJsonObject toCheckpoint(const NightBaselines& baselines) {
    QJsonObject mutes;
    for (const auto& [id, muted] : baselines.mutes)
        mutes.insert(id, muted);
    QJsonObject result{{QStringLiteral("mutes"), mutes}};
    // An empty optional writes no key, so reading back can tell "no baseline" from a held false.
    if (baselines.filter)
        result.insert(QStringLiteral("filter"), *baselines.filter);
    if (baselines.curtain)
        result.insert(QStringLiteral("curtain"), *baselines.curtain);
    return result;
}

NightBaselines fromCheckpoint(const QJsonObject& checkpoint, const QStringList& inputs) {
    NightBaselines baselines;
    const QJsonObject mutes = checkpoint.value(QStringLiteral("mutes")).toObject();
    for (const QString& id : inputs)
        if (mutes.contains(id))
            baselines.mutes[id] = mutes.value(id).toBool(false);
    if (checkpoint.contains(QStringLiteral("filter")))
        baselines.filter = checkpoint.value(QStringLiteral("filter")).toBool(false);
    if (checkpoint.contains(QStringLiteral("curtain")))
        baselines.curtain = checkpoint.value(QStringLiteral("curtain")).toBool(false);
    return baselines;
}

} // namespace ch
