/*
 * Shows a panel that asks for a language and acts on the answer. The panel is built once and shown
 * again on later calls, until an answer closes it and the next presentation builds a new one. The
 * view's callbacks go to static functions that hold the controller weakly: they store or log the
 * answer first, then close the panel if the controller still exists.
 */
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageWindowController.h"

#include "Services/Logging/LoggingService.h"
#include "Services/Settings/UserSettings.h"
#include "Services/Telemetry/TelemetryService.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageGateView.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

FirstRecordingLanguageWindowController::FirstRecordingLanguageWindowController()
    : m_self(std::make_shared<FirstRecordingLanguageWindowController*>(this))
{
}

FirstRecordingLanguageWindowController::~FirstRecordingLanguageWindowController()
{
    // Expires the weak handles first, so that a callback arriving while the panel is torn down
    // finds no controller to close.
    m_self.reset();
    delete m_window.data();
}

FirstRecordingLanguageGateView* FirstRecordingLanguageWindowController::view() const
{
    return m_window ? m_window->findChild<FirstRecordingLanguageGateView*>() : nullptr;
}

void FirstRecordingLanguageWindowController::present()
{
    if (m_window) {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
        return;
    }
    const std::weak_ptr<FirstRecordingLanguageWindowController*> weak = m_self;
    auto* view = new FirstRecordingLanguageGateView(
        [weak](const QString& code) { confirm(weak, code); }, [weak] { cancel(weak); });

    auto* panel = new QWidget(nullptr,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
            | Qt::WindowStaysOnTopHint);
    panel->setAttribute(Qt::WA_DeleteOnClose, false);
    // Closing this panel as the last open window must not end the application.
    panel->setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    panel->setFixedSize(FirstRecordingLanguageGateView::width, FirstRecordingLanguageGateView::height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // On an available area of 1920 x 1040 at (0, 0) the centre is (959, 519), so the 420 x 520
        // panel goes to (749, 259).
        panel->move(area.center() - QPoint(panel->width() / 2, panel->height() / 2));
    }
    m_window = panel;
    panel->show();
    panel->raise();
    panel->activateWindow();
}

void FirstRecordingLanguageWindowController::close()
{
    if (!m_window)
        return;
    QWidget* panel = m_window.data();
    // Forgotten before it is hidden, so view() gives null at once. Deletion waits for the event
    // loop because this runs inside a callback of the panel's own view.
    m_window.clear();
    panel->hide();
    panel->close();
    panel->deleteLater();
}

void FirstRecordingLanguageWindowController::confirm(
    const std::weak_ptr<FirstRecordingLanguageWindowController*>& weak, const QString& code)
{
    // Stored before weak is looked at, so the choice is kept even if the controller is gone.
    UserSettings::shared().setPrimaryLanguage(code);
    UserSettings::shared().setLanguageExplicitlySelected(true);
    appLog(QStringLiteral("🌐 First-recording language gate: user selected ") + code, LoggingService::Level::info,
        QStringLiteral("Recording"));
    // Runs from the event loop after this function has returned; code is copied because the
    // reference may be gone by then.
    QTimer::singleShot(0, qApp, [code] {
        TelemetryService::shared().track(QStringLiteral("language.first_selection_confirmed"), QStringLiteral("info"),
            std::nullopt, std::nullopt,
            QVariantMap {
                {QStringLiteral("source"), QStringLiteral("first_recording_gate")}, {QStringLiteral("language"), code}},
            false);
    });
    if (const auto self = weak.lock())
        (*self)->close();
}

void FirstRecordingLanguageWindowController::cancel(const std::weak_ptr<FirstRecordingLanguageWindowController*>& weak)
{
    appLog(QStringLiteral("🌐 First-recording language gate dismissed without selection"), LoggingService::Level::info,
        QStringLiteral("Recording"));
    if (const auto self = weak.lock())
        (*self)->close();
}
