#include "panel.hpp"

#include "controller/controller.hpp"
#include "operator/operator_view.hpp"
#include "helper_link/pairing.hpp"
#include "obs/texts.hpp"
#include "obs/ui_cost.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_setup.hpp"

#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace ch {

namespace {

// What the operator is told when the document could not be set aside.
QString startAfreshRefusal(Controller::StartAfresh outcome) {
    // An empty text means success to confirmStartAfresh, so each new outcome needs a case with its
    // own text here.
    switch (outcome) {
    case Controller::StartAfresh::Started:
        return {};
    case Controller::StartAfresh::JournalBusy:
        return moduleText(QStringLiteral("Panel.StartAfreshBusy"));
    case Controller::StartAfresh::JournalFailed:
        return moduleText(QStringLiteral("Panel.StartAfreshJournalFailed"));
    case Controller::StartAfresh::NotMoved:
        return moduleText(QStringLiteral("Panel.StartAfreshNotMoved"));
    }
    return {};
}

// Asks first; then sets the document aside. True when it was.
bool confirmStartAfresh(QWidget* parent, Controller* controller, const QString& question, bool recoverNow) {
    QMessageBox box(QMessageBox::Question, moduleText(QStringLiteral("Panel.StartAfresh")), question,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes || !controller)
        return false;
    const QString refusal = startAfreshRefusal(controller->startAfresh(recoverNow));
    if (refusal.isEmpty())
        return true;
    QMessageBox refused(QMessageBox::Warning, moduleText(QStringLiteral("Panel.StartAfresh")), refusal,
                        QMessageBox::Ok, parent);
    refused.exec();
    return false;
}

} // namespace

void openClubSetup(QWidget* parent, Controller* controller) {
    // The dialog gets two callbacks: the first latches HOLD under its own reason text, the second
    // asks about starting afresh and returns whether it happened. Both use the controller pointer
    // passed in; with null the first does nothing and the second returns false.
    configureClubSources(
        parent,
        [controller] {
            if (controller)
                controller->latch(QStringLiteral("operator-bindings-prepared"));
        },
        [parent, controller] {
            return confirmStartAfresh(parent, controller,
                                      moduleText(QStringLiteral("Panel.StartAfreshForSources")), false);
        });
}

void copyOverlayAddress(QWidget* parent) {
    const Controller* controller = moduleController();
    // No controller and a controller without an address end alike: an empty text, the clipboard
    // left alone and the not-ready message.
    const QString address = controller ? controller->overlayAddress() : QString();
    if (!address.isEmpty())
        QGuiApplication::clipboard()->setText(address);
    QMessageBox box(QMessageBox::Information, moduleText(QStringLiteral("Panel.CopyOverlay")),
                    address.isEmpty() ? moduleText(QStringLiteral("Panel.OverlayNotReady"))
                                      : moduleText(QStringLiteral("Panel.OverlayCopied")),
                    QMessageBox::Ok, parent);
    box.exec();
}

void askToSaveReport(QWidget* parent) {
    Controller* controller = moduleController();
    if (!controller)
        return;
    const QString suggested = QDir::homePath() + QStringLiteral("/corvidhall-report-") +
                              QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                              QStringLiteral(".tar.gz");
    const QString path = QFileDialog::getSaveFileName(parent, moduleText(QStringLiteral("Panel.SaveReport")),
                                                      suggested, QStringLiteral("*.tar.gz"));
    // Written in the background; the dock's report line says when it is
    // saved and where (one at a time: a second press waits for the first).
    if (!path.isEmpty())
        controller->saveReportInBackground(path);
}

void askToStartAfresh(QWidget* parent) {
    confirmStartAfresh(parent, moduleController(), moduleText(QStringLiteral("Panel.StartAfreshQuestion")),
                       true);
}

namespace {

// A backend is configured: there is a game to pair with, and another one to
// pair with next.
bool pairsWithBackend() {
    // Read from disk on each call. ProbePanel calls it once while it is built, so a backend
    // configured later gets its button only with a new panel.
    QFile config(broadcastRoot() + QStringLiteral("/integration-config.json"));
    // withoutPairedGame is used for its verdict alone: the file is opened read-only and nothing is
    // written back. A file that cannot be opened counts as no backend.
    return config.open(QIODevice::ReadOnly) &&
           withoutPairedGame(config.readAll()).result != ForgetGame::NoBackend;
}

} // namespace

void askToPairAgain(QWidget* parent) {
    QMessageBox box(QMessageBox::Question, moduleText(QStringLiteral("Panel.PairAgain")),
                    moduleText(QStringLiteral("Panel.PairAgainQuestion")), QMessageBox::Yes | QMessageBox::No,
                    parent);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes)
        return;
    // Looked up after the box closes, not before: the box runs its own event loop, and the
    // controller may have changed meanwhile.
    if (Controller* controller = moduleController())
        controller->pairAgain();
}

ProbePanel::ProbePanel() {
    auto* layout = new QVBoxLayout(this);
    const auto label = [&](const QString& name, const QString& text) {
        auto* added = new QLabel(text, this);
        added->setObjectName(name);
        added->setWordWrap(true);
        layout->addWidget(added);
        return added;
    };
    label(QStringLiteral("title"), moduleText(QStringLiteral("Panel.Title")));
    status = label(QStringLiteral("status"), moduleText(QStringLiteral("Panel.Connecting")));
    // The mode in words above the buttons (a checked button alone reads as an
    // instruction in some themes), and in HOLD the reason under it.
    mode = label(QStringLiteral("mode"), moduleText(QStringLiteral("Panel.ModeHold")));
    showTally(true);
    reason = label(QStringLiteral("holdReason"), QString());
    // What to do with a pairing code, right under it.
    pairingHint = label(QStringLiteral("pairingHint"), moduleText(QStringLiteral("Panel.PairingHint")));
    layout->insertWidget(layout->indexOf(status) + 1, pairingHint);
    pairingHint->hide();

    const auto button = [&](const QString& key, auto action) {
        auto* pushButton = new QPushButton(moduleText(key), this);
        connect(pushButton, &QPushButton::clicked, this, [this, action] {
            action();
            refresh();
        });
        return pushButton;
    };
    if (clubBindings())
        layout->addWidget(
            button(QStringLiteral("Panel.Setup"), [this] { openClubSetup(this, moduleController()); }));
    // The mode's one control: HOLD and AUTO side by side, the active one
    // checked.
    auto* modeRow = new QHBoxLayout();
    modeRow->setSpacing(0);
    holdButton = button(QStringLiteral("Panel.Hold"), [] {
        if (Controller* controller = moduleController())
            controller->latch(QStringLiteral("operator-HOLD-panel"));
    });
    autoButton = button(QStringLiteral("Panel.Auto"), [] {
        if (Controller* controller = moduleController())
            controller->request({{QStringLiteral("op"), QStringLiteral("resume")}});
    });
    modeRow->addWidget(holdButton);
    modeRow->addWidget(autoButton);
    layout->addLayout(modeRow);
    // Checked is how OBS's own buttons show what is active (Start Streaming
    // while live); the state comes from the controller, never from the click.
    holdButton->setCheckable(true);
    autoButton->setCheckable(true);
    holdButton->setChecked(true);

    // Restarting the helper, then what an operator needs once in a while, in
    // a menu of its own (opened by keyboard too: Tab to it, then Space).
    auto* rareRow = new QHBoxLayout();
    rareRow->addWidget(button(QStringLiteral("Panel.Restart"), [] {
        if (Controller* controller = moduleController())
            controller->request({{QStringLiteral("op"), QStringLiteral("restart")}});
    }));
    auto* more = new QPushButton(moduleText(QStringLiteral("Panel.More")), this);
    more->setObjectName(QStringLiteral("more"));
    auto* menu = new QMenu(more);
    menu->setObjectName(QStringLiteral("moreMenu"));
    const auto rare = [&](const QString& key, auto action) {
        connect(menu->addAction(moduleText(key)), &QAction::triggered, this, [this, action] {
            action();
            refresh();
        });
    };
    if (pairsWithBackend())
        rare(QStringLiteral("Panel.PairAgain"), [this] { askToPairAgain(this); });
    rare(QStringLiteral("Panel.StartAfresh"), [this] { askToStartAfresh(this); });
    rare(QStringLiteral("Panel.CopyOverlay"), [this] { copyOverlayAddress(this); });
    rare(QStringLiteral("Panel.SaveReport"), [this] { askToSaveReport(this); });
    more->setMenu(menu);
    rareRow->addWidget(more);
    layout->addLayout(rareRow);

    refused = label(QStringLiteral("autoRefused"), QString());
    refused->hide();
    reportLine = label(QStringLiteral("report"), QString());
    reportLine->hide();

    // The last actions, folded away so that the dock keeps its size.
    auto* toggle = new QToolButton(this);
    toggle->setObjectName(QStringLiteral("activityToggle"));
    toggle->setText(moduleText(QStringLiteral("Panel.Activity")));
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setArrowType(Qt::RightArrow);
    toggle->setCheckable(true);
    toggle->setAutoRaise(true);
    layout->addWidget(toggle);
    activity = label(QStringLiteral("activity"), moduleText(QStringLiteral("Panel.NoActivity")));
    activity->hide();
    connect(toggle, &QToolButton::toggled, this, [this, toggle](bool open) {
        toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        activity->setVisible(open);
        if (open)
            refresh();
    });
    layout->addStretch();

    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [this] { refresh(); });
    timer->start(500);
}

void ProbePanel::refresh() {
    UiCostScope cost(UiCall::DockRefresh);
    const Controller* controller = moduleController();
    if (!controller) {
        if (!moduleIdleText().isEmpty()) {
            status->setText(moduleIdleText());
            mode->hide();
        }
        return;
    }
    status->setText(controller->statusLine());
    pairingHint->setVisible(controller->pairingCodeShown());
    const bool hold = controller->inHold();
    mode->setText(moduleText(hold ? QStringLiteral("Panel.ModeHold") : QStringLiteral("Panel.ModeAuto")));
    showTally(hold);
    holdButton->setChecked(hold);
    autoButton->setChecked(!hold);

    const OperatorView& view = controller->operatorView();
    reason->setText(
        hold ? moduleText(QStringLiteral("Panel.HoldReason")).arg(shown(view.holdReason(), moduleText))
             : QString());
    reason->setVisible(hold);
    refused->setText(moduleText(autoRefusalKey(view.refusal())));
    refused->setVisible(view.refusal() != AutoRefusal::None);
    if (controller->reportSaving()) {
        reportLine->setText(moduleText(QStringLiteral("Panel.ReportSaving")));
    } else if (controller->reportsSaved() > 0) {
        const ReportWriter::Finished& last = controller->lastReportSaved();
        reportLine->setText(moduleText(last.error.isEmpty() ? QStringLiteral("Panel.ReportSaved")
                                                            : QStringLiteral("Panel.ReportFailed"))
                                .arg(last.path));
    }
    reportLine->setVisible(controller->reportSaving() || controller->reportsSaved() > 0);

    // The last actions are written out (each with its local time) only while
    // they are unfolded; unfolding refreshes at once.
    if (activity->isHidden())
        return;
    QStringList lines;
    for (const Activity& entry : view.activities())
        lines << shown(entry, moduleText);
    activity->setText(lines.isEmpty() ? moduleText(QStringLiteral("Panel.NoActivity"))
                                      : lines.join(QLatin1Char('\n')));
}

void ProbePanel::showTally(bool hold) {
    if (tallyShown == (hold ? 1 : 2))
        return;
    tallyShown = hold ? 1 : 2;
    // Its own colours and size whatever OBS's theme (a theme's style sheet
    // overrides a palette, so the band has a style sheet of its own): amber
    // for the operator's hands, green for the automation, each with the text
    // colour that reads on it.
    mode->setStyleSheet(hold ? QStringLiteral("QLabel#mode { background-color: #ffb300; color: #000000; "
                                              "font-size: 15pt; font-weight: bold; padding: 8px; }")
                             : QStringLiteral("QLabel#mode { background-color: #2e7d32; color: #ffffff; "
                                              "font-size: 15pt; font-weight: bold; padding: 8px; }"));
}

ProbePanel::~ProbePanel() = default;

bool ProbePanel::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        QDockWidget* around = nullptr;
        // The dock need not be the direct parent: the walk goes up to the nearest one and ends
        // with null when there is none.
        for (QWidget* parent = parentWidget(); parent && !around; parent = parent->parentWidget())
            around = qobject_cast<QDockWidget*>(parent);
        // Moving within the same dock changes nothing. For a different one the filter leaves the
        // old dock before joining the new, so closing a dock the panel has left is not reported.
        if (around != dock.data()) {
            if (dock)
                dock->removeEventFilter(this);
            dock = around;
            if (dock)
                dock->installEventFilter(this);
        }
    }
    return QWidget::event(event);
}

bool ProbePanel::eventFilter(QObject* watched, QEvent* event) {
    // The dock's close button (or the Docks menu) closes the dock itself;
    // the panel inside is only hidden, as it is when its tab is not shown.
    if (watched == dock.data() && event->type() == QEvent::Close)
        if (Controller* controller = moduleController())
            controller->log(QStringLiteral("panel-closed"));
    // The close is only noted: the base class filters nothing, so the dock still receives the
    // event and closes as usual.
    return QWidget::eventFilter(watched, event);
}

} // namespace ch
