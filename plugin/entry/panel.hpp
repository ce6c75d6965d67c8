// The operator's dock: the status line and the three decisions reserved to a
// person (HOLD, AUTO, restart the helper), and in club mode the source setup.
#pragma once

#include <QWidget>

namespace ch {

class Controller;

// The module's one controller; null before OBS has finished loading.
Controller* moduleController();

class ProbePanel : public QWidget {
public:
    // The event type on which the panel reports that it was closed.
    static constexpr int kClosedEvent = 1019;

    ProbePanel();
    ~ProbePanel() override;

protected:
    bool event(QEvent* event) override;
};

} // namespace ch
