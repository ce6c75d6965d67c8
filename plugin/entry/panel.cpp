#include "panel.hpp"

#include "controller/controller.hpp"
#include "sources/source_bindings.hpp"
#include "sources/source_setup.hpp"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace ch {

void openClubSetup(QWidget* parent, Controller* controller) {
    configureClubSources(parent, [controller] {
        if (controller)
            controller->latch(QStringLiteral("operator-bindings-prepared"));
    });
}

ProbePanel::ProbePanel() {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Corvidhall Broadcast — пилот"), this));
    auto* status = new QLabel(QStringLiteral("Подключение…"), this);
    status->setObjectName(QStringLiteral("status"));
    layout->addWidget(status);

    const auto button = [&](const QString& text, auto action) {
        auto* pushButton = new QPushButton(text, this);
        connect(pushButton, &QPushButton::clicked, this, action);
        layout->addWidget(pushButton);
    };
    if (clubBindings())
        button(QStringLiteral("Настроить сцену и звук"), [this] { openClubSetup(this, moduleController()); });
    button(QStringLiteral("HOLD · ручное управление"), [] {
        if (Controller* controller = moduleController())
            controller->latch(QStringLiteral("operator-HOLD-panel"));
    });
    button(QStringLiteral("AUTO · включить автоматику"), [] {
        if (Controller* controller = moduleController())
            controller->request({{QStringLiteral("op"), QStringLiteral("resume")}});
    });
    button(QStringLiteral("Перезапустить помощника"), [] {
        if (Controller* controller = moduleController())
            controller->request({{QStringLiteral("op"), QStringLiteral("restart")}});
    });

    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, [status] {
        if (Controller* controller = moduleController())
            status->setText(controller->statusLine());
    });
    timer->start(500);
}

ProbePanel::~ProbePanel() = default;

bool ProbePanel::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        QDockWidget* around = nullptr;
        for (QWidget* parent = parentWidget(); parent && !around; parent = parent->parentWidget())
            around = qobject_cast<QDockWidget*>(parent);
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
    return QWidget::eventFilter(watched, event);
}

} // namespace ch
