// Start-up decisions of the module: which OBS it accepts, where the root
// directory is, and the first integration-config.json.
#pragma once

#include <QJsonObject>
#include <QString>

#include <functional>

namespace ch {

inline constexpr const char* kRootVariable = "CH_BROADCAST_PROBE_ROOT";

// Exact, case-sensitive match of the running OBS version string.
bool obsVersionAccepted(const char* running, const char* required);

// The warning written when the version does not match.
QString obsVersionWarning(const char* required);

// {"backendURL", "layout", "keychainAccount", "bindings": {}} for a new install.
QJsonObject freshIntegrationConfig(const QString& backendURL);

// Creates root + "/integration-config.json" atomically when it does not
// exist; an existing file is never touched. False when the write fails.
bool writeIntegrationConfigIfMissing(const QString& root, const QString& backendURL);

// Chooses the root directory: a preset CH_BROADCAST_PROBE_ROOT is used as it
// is; otherwise the module's config directory (asked of configPath only then)
// is created, exported as CH_BROADCAST_PROBE_ROOT and given its first
// integration-config.json. Returns the root directory, or an empty string
// when there is none.
QString bootstrapRoot(const std::function<QString()>& configPath, const QString& backendURL);

} // namespace ch
