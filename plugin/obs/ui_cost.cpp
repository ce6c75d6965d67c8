#include "ui_cost.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <time.h>

namespace ch {
namespace {

constexpr int64_t kSecondNs = 1000000000;
constexpr std::array<const char*, UiCost::kKinds> kNames{
    "tick", "journalSettled", "dockRefresh", "request", "ownershipSave", "sceneSave", "fadeStep"};

double toMs(int64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

// The value at fraction q of the sorted values (nearest rank).
int64_t quantile(std::vector<int64_t> values, double q) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Adding 0.5 rounds to the nearest rank: for 10 values, q = 0.5 gives 5.0, the sixth smallest,
    // and q = 0.99 gives 9.41, cut to 9, the largest.
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

} // namespace

// Leaves depth and sceneSaveTotal alone, because scopes still open will compare against them when
// they end.
void UiCost::reset(int64_t nowNs) {
    originNs = nowNs;
    started = true;
    wall = {};
    cpu = {};
    calls.fill(0);
}

void UiCost::count(Figures& figures, std::size_t kind, std::size_t second, bool inWindow, bool counted,
                   int64_t whole, int64_t own) {
    // Updated even for a call that began before the origin; the sums below leave such a call out.
    figures.longestNs[kind] = std::max(figures.longestNs[kind], own);
    if (inWindow)
        figures.ownNs[kind] += own;
    if (!counted || second < figures.firstSecond)
        return;
    std::deque<int64_t>& kept = figures.perSecond;
    // Fills idle seconds with zeros so that position equals second minus firstSecond: with
    // firstSecond 0 and 3 entries, a call in second 5 grows the deque to 6.
    if (figures.firstSecond + kept.size() <= second)
        kept.resize(second - figures.firstSecond + 1, 0);
    while (kept.size() > kKeptSeconds) {
        kept.pop_front();
        // Moves along with each dropped entry to keep the index right; the total and the busiest
        // second keep what the dropped entries added.
        ++figures.firstSecond;
    }
    int64_t& thisSecond = kept[second - figures.firstSecond];
    thisSecond += whole;
    figures.totalNs += whole;
    // Compared after every addition, so the maximum survives once its second is dropped.
    figures.busiestSecondNs = std::max(figures.busiestSecondNs, thisSecond);
}

void UiCost::add(UiCall call, int64_t startNs, UiSpan duration, UiSpan sceneSaveInside, bool nested) {
    // Without an earlier reset, the first call to finish sets the origin to its own start.
    if (!started)
        reset(startNs);
    const auto kind = static_cast<std::size_t>(call);
    ++calls[kind];
    // A call's own time: a scene-collection save inside it is OBS's work,
    // counted under its own kind. Only outermost calls add to their second
    // (the one they started in).
    const bool sceneSave = call == UiCall::SceneSave;
    const bool inWindow = startNs >= originNs;
    const bool counted = !nested && inWindow;
    // A call starting 2.5 s after the origin belongs to second 2, with its whole duration even if
    // it runs on into second 3.
    const auto second = counted ? static_cast<std::size_t>((startNs - originNs) / kSecondNs) : 0;
    // An ownership save of 80 ms with a 60 ms scene save inside adds 80 ms to its second but 20 ms
    // to its own kind; the scene save keeps its 60 ms under its own.
    count(wall, kind, second, inWindow, counted, duration.wallNs,
          sceneSave ? duration.wallNs : duration.wallNs - sceneSaveInside.wallNs);
    count(cpu, kind, second, inWindow, counted, duration.cpuNs,
          sceneSave ? duration.cpuNs : duration.cpuNs - sceneSaveInside.cpuNs);
}

QJsonObject UiCost::figuresSince(const Figures& figures, std::size_t wholeSeconds) {
    // Every whole second since the origin counts, also those without a call,
    // and the second under way when it has one; the median and p99 over the
    // seconds kept.
    const std::size_t end = std::max<std::size_t>(
        {wholeSeconds, figures.firstSecond + figures.perSecond.size(), figures.firstSecond + 1});
    // Limits the range to the seconds still held and to kKeptSeconds. As end is at least
    // firstSecond + 1, the range has at least one second.
    const std::size_t begin = std::max(figures.firstSecond, end > kKeptSeconds ? end - kKeptSeconds : 0);
    std::vector<int64_t> seconds(end - begin, 0);
    // Seconds past the last recorded one stay zero: with 3 entries from second 0 and 10 whole
    // seconds, the last 7 count as idle and pull the median down.
    for (std::size_t second = begin; second < figures.firstSecond + figures.perSecond.size(); ++second)
        seconds[second - begin] = figures.perSecond[second - figures.firstSecond];
    QJsonObject longest;
    QJsonObject own;
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
        longest.insert(QLatin1String(kNames[kind]), toMs(figures.longestNs[kind]));
        own.insert(QLatin1String(kNames[kind]), toMs(figures.ownNs[kind]));
    }
    return {
        {QStringLiteral("totalMs"), toMs(figures.totalNs)},
        {QStringLiteral("perSecondMs"), QJsonObject{{QStringLiteral("median"), toMs(quantile(seconds, 0.5))},
                                                    {QStringLiteral("p99"), toMs(quantile(seconds, 0.99))},
                                                    {QStringLiteral("max"), toMs(figures.busiestSecondNs)}}},
        {QStringLiteral("longestMs"), longest},
        {QStringLiteral("ownMs"), own}};
}

QJsonObject UiCost::summary(int64_t nowNs) const {
    // A time before the origin counts as zero seconds, which also keeps the cast to unsigned from
    // wrapping.
    const auto whole = static_cast<std::size_t>(std::max<int64_t>(0, nowNs - originNs) / kSecondNs);
    QJsonObject result = figuresSince(wall, whole);
    QJsonObject counted;
    for (std::size_t kind = 0; kind < kKinds; ++kind)
        counted.insert(QLatin1String(kNames[kind]), static_cast<double>(calls[kind]));
    result.insert(QStringLiteral("seconds"), static_cast<double>(whole));
    result.insert(QStringLiteral("calls"), counted);
    result.insert(QStringLiteral("sceneSaves"),
                  static_cast<double>(calls[static_cast<std::size_t>(UiCall::SceneSave)]));
    result.insert(QStringLiteral("cpu"), figuresSince(cpu, whole));
    return result;
}

UiCost& uiCost() {
    static UiCost cost;
    return cost;
}

// The steady clock never runs backwards, so a later reading minus an earlier one is not negative.
int64_t uiCostNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t uiCostThreadCpuNs() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        return 0;
    return static_cast<int64_t>(now.tv_sec) * kSecondNs + now.tv_nsec;
}

// Notes the scene-save total at the start; its growth by the end is the time of the saves made
// inside this scope.
UiCostScope::UiCostScope(UiCall kind, UiCost& meter)
    : cost(meter), call(kind), start{uiCostNowNs(), uiCostThreadCpuNs()},
      sceneSaveBefore(meter.sceneSaveTotal) {
    ++cost.depth;
}

UiCostScope::~UiCostScope() {
    // Both clocks are read before the bookkeeping, which therefore stays out of this call's
    // duration.
    const UiSpan duration{uiCostNowNs() - start.wallNs, uiCostThreadCpuNs() - start.cpuNs};
    // Leaves this scope out first, so a depth still above zero means another scope encloses it.
    --cost.depth;
    const UiSpan inside{cost.sceneSaveTotal.wallNs - sceneSaveBefore.wallNs,
                        cost.sceneSaveTotal.cpuNs - sceneSaveBefore.cpuNs};
    cost.add(call, start.wallNs, duration, inside, cost.depth > 0);
    // Added only after this save's own figures are taken, for the enclosing scopes, which end
    // later, to subtract.
    if (call == UiCall::SceneSave) {
        cost.sceneSaveTotal.wallNs += duration.wallNs;
        cost.sceneSaveTotal.cpuNs += duration.cpuNs;
    }
}

} // namespace ch
