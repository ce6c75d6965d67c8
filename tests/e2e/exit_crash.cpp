#include "exit_crash.hpp"

#include <QRegularExpression>
#include <QStringList>

namespace test_support {

namespace {

// A frame whose function has no name ("?? ()", "??? ()" in newer gdb) and
// whose module is not named either ("from …" / "at …"): code that gdb could
// not place, as an unloaded module's would be.
bool unplacedFrame(const QString& frame) {
    static const QRegularExpression unnamed(QStringLiteral("^#\\d+\\s+(0x[0-9a-f]+\\s+in\\s+)?\\?+\\s*\\("));
    static const QRegularExpression placed(QStringLiteral("\\)\\s+(from|at)\\s+\\S"));
    return unnamed.match(frame).hasMatch() && !placed.match(frame).hasMatch();
}

} // namespace

bool pastThePlugIn(const QByteArray& obsLog) {
    if (obsLog.contains("[CH Probe] module unloaded"))
        return true;
    // OBS 32.2's teardown left the scenes' sources alive (it says so) after
    // the controller had shut down, every watch and reference of it gone;
    // their media threads may then outlive OBS's audio, before the modules
    // unload.
    const qsizetype shutdown = obsLog.indexOf("[CH Probe] controller-shutdown");
    const qsizetype alive = obsLog.indexOf("Not all sources were cleared when clearing scene data");
    return shutdown >= 0 && alive >= 0;
}

bool isObsOwnExitCrash(const QByteArray& obsLog, const QString& crashingStack) {
    if (!pastThePlugIn(obsLog))
        return false;
    // The module's file name, or a symbol of its namespace.
    static const QRegularExpression ours(QStringLiteral("corvidhall|\\bch::"),
                                         QRegularExpression::CaseInsensitiveOption);
    bool anyFrame = false;
    for (const QString& line : crashingStack.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1Char('#')))
            continue;
        anyFrame = true;
        if (unplacedFrame(line) || ours.match(line).hasMatch())
            return false;
    }
    return anyFrame;
}

} // namespace test_support
