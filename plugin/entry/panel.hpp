// The operator's dock: the status line and the decisions reserved to a
// person (HOLD, AUTO, restart the helper), and in club mode the source setup.
// The mode reads from across the room, a band in large type coloured for
// HOLD or AUTO, with in HOLD the reason and its remedy right under it; HOLD
// and AUTO sit side by side as one control, the active one checked; a refused
// AUTO says what is missing. What an operator needs once in a while (a new
// game, starting afresh, the overlay's address, a report) is in a menu of its
// own, and the automation's last actions fold out below.
#pragma once

#include <QDockWidget>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace ch {

class Controller;

// The module's one controller; null before OBS has finished loading.
Controller* moduleController();
// Why the module runs no controller (another OBS holds the root directory),
// in the operator's language; empty otherwise.
const QString& moduleIdleText();

// The club's source setup dialog over parent; a saved choice latches HOLD on
// controller (when there is one).
void openClubSetup(QWidget* parent, Controller* controller);
// Asks the operator to confirm, then pairs with a new game (Controller::pairAgain).
void askToPairAgain(QWidget* parent);
// Asks the operator to confirm, then sets the ownership document aside and
// starts a new binding (Controller::startAfresh); says so when it cannot.
void askToStartAfresh(QWidget* parent);
// Puts the overlay's address (for a browser) on the clipboard and says so.
void copyOverlayAddress(QWidget* parent);
// Asks where, then saves the report archive to send to the club's support.
void askToSaveReport(QWidget* parent);

class ProbePanel : public QWidget {
public:
    ProbePanel();
    ~ProbePanel() override;

protected:
    // Follows the panel into the dock OBS places it in.
    bool event(QEvent* event) override;
    // Reports "panel-closed" when the operator closes that dock.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Follows the controller's mode, reason, refusal and actions.
    void refresh();
    // The mode line as a tally band: its colour for HOLD or AUTO.
    void showTally(bool hold);

    QLabel* status = nullptr;
    QLabel* pairingHint = nullptr; // what to do with a pairing code
    QLabel* mode = nullptr;
    QPushButton* holdButton = nullptr;
    QPushButton* autoButton = nullptr;
    QLabel* reason = nullptr;
    QLabel* refused = nullptr;
    QLabel* reportLine = nullptr; // a report being saved, or where the last one went
    QLabel* activity = nullptr;
    int tallyShown = 0; // 1 HOLD, 2 AUTO: the band's colours last set
    // As a QObject: the filter also sees the dock's last events while it is
    // being destroyed, when it is no longer a QDockWidget.
    QPointer<QObject> dock;
};

} // namespace ch
