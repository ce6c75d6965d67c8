#include "ui_cost.hpp"

#include <algorithm>
#include <chrono>

namespace ch {
namespace {

constexpr int64_t kSecondNs = 1000000000;
constexpr std::array<const char*, UiCost::kKinds> kNames{"tick",    "journalSettled", "dockRefresh",
                                                         "request", "ownershipSave",  "sceneSave"};

double toMs(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// The value at fraction q of the sorted values (nearest rank).
int64_t quantile(std::vector<int64_t> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

} // namespace

void UiCost::reset(int64_t nowNs) {
    originNs = nowNs;
    started = true;
    perSecond.clear();
    longestNs.fill(0);
    calls.fill(0);
}

void UiCost::add(UiCall call, int64_t startNs, int64_t durationNs, int64_t sceneSaveInsideNs, bool nested) {
    if (!started)
        reset(startNs);
    const auto kind = static_cast<std::size_t>(call);
    ++calls[kind];
    // A call's own time: a scene-collection save inside it is OBS's work,
    // counted under its own kind.
    const int64_t own = call == UiCall::SceneSave ? durationNs : durationNs - sceneSaveInsideNs;
    longestNs[kind] = std::max(longestNs[kind], own);
    if (nested || startNs < originNs)
        return;
    // The call's time goes to the second it started in.
    const auto second = static_cast<std::size_t>((startNs - originNs) / kSecondNs);
    if (perSecond.size() <= second)
        perSecond.resize(second + 1, 0);
    perSecond[second] += durationNs;
}

QJsonObject UiCost::summary(int64_t nowNs) const {
    // Every whole second since the origin counts, also those without a call,
    // and the second under way when it has one.
    std::vector<int64_t> seconds = perSecond;
    const auto whole = static_cast<std::size_t>(std::max<int64_t>(0, nowNs - originNs) / kSecondNs);
    seconds.resize(std::max<std::size_t>({whole, seconds.size(), 1}), 0);
    QJsonObject longest;
    QJsonObject counted;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        longest.insert(QLatin1String(kNames[kind]), toMs(longestNs[kind]));
        counted.insert(QLatin1String(kNames[kind]), static_cast<double>(calls[kind]));
    }
    int64_t total = 0;
    for (const int64_t second : seconds)
        total += second;
    return {{QStringLiteral("seconds"), static_cast<double>(whole)},
            {QStringLiteral("totalMs"), toMs(total)},
            {QStringLiteral("perSecondMs"),
             QJsonObject{{QStringLiteral("median"), toMs(quantile(seconds, 0.5))},
                         {QStringLiteral("p99"), toMs(quantile(seconds, 0.99))},
                         {QStringLiteral("max"), toMs(*std::max_element(seconds.begin(), seconds.end()))}}},
            {QStringLiteral("longestMs"), longest},
            {QStringLiteral("calls"), counted},
            {QStringLiteral("sceneSaves"),
             static_cast<double>(calls[static_cast<std::size_t>(UiCall::SceneSave)])}};
}

UiCost& uiCost() {
    static UiCost cost;
    return cost;
}

int64_t uiCostNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

UiCostScope::UiCostScope(UiCall kind, UiCost& meter)
    : cost(meter), call(kind), startNs(uiCostNowNs()), sceneSaveBeforeNs(meter.sceneSaveTotalNs) {
    ++cost.depth;
}

UiCostScope::~UiCostScope() {
    const int64_t duration = uiCostNowNs() - startNs;
    --cost.depth;
    const int64_t inside = cost.sceneSaveTotalNs - sceneSaveBeforeNs;
    cost.add(call, startNs, duration, inside, cost.depth > 0);
    if (call == UiCall::SceneSave)
        cost.sceneSaveTotalNs += duration;
}

} // namespace ch
