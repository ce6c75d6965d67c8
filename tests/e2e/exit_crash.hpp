#pragma once

#include <QByteArray>
#include <QString>

namespace test_support {

// OBS 32.2 can crash in its own scene teardown after every plug-in has
// unloaded. Such a crash is not ours when the plug-in's last log line
// ("module unloaded") is in OBS's log and the crashing thread's stack (gdb's
// "bt" of the core) has frames, none of them in the plug-in (its module or
// its namespace) and none that gdb could not place: a frame with neither a
// function name nor a module could be code of an unloaded module, ours
// among them (a library without symbols is still named by gdb).
bool isObsOwnExitCrash(const QByteArray& obsLog, const QString& crashingStack);

// The plug-in is out of the way: it unloaded, or its controller had shut down
// and OBS's teardown itself reported sources left alive (OBS 32.2's own fault,
// seen without the plug-in too).
bool pastThePlugIn(const QByteArray& obsLog);

} // namespace test_support
