// Makes OBS ready for the plug-in once the helper's overlay server is known:
// the probe scene and its fixtures (probe mode) or the operator's bound scene
// (club mode), the overlay graphic source and the night curtain.
#pragma once

#include <QString>

namespace ch {

// "http://127.0.0.1:<port>/<capability>/index.html"
QString overlayUrl(int port, const QString& capability);

// True when everything required is in place. Port below 1 or an empty
// capability: false without touching OBS.
bool prepareSources(const QString& root, int port, const QString& capability);

// Club mode: validates the bindings, points the graphic at the overlay and
// prepares the curtain in the bound scene.
bool prepareClubSources(const QString& root, int port, const QString& capability);

void setGraphicVisible(bool visible);
void reloadGraphic();

} // namespace ch
