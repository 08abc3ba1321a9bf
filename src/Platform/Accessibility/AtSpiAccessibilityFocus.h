#pragma once

#include "Platform/Accessibility/AccessibilityFocus.h"

#include <QDBusConnection>

#include <chrono>
#include <optional>

namespace AtSpiBus {
class Question;
}

// Finds the focused element through the desktop's accessibility bus (AT-SPI
// over D-Bus), which GTK and Qt applications serve. The bus has no question
// for "the focused element", so each question walks the registered
// applications: the process's (or, without one, every application's) active
// window, depth first through what is showing, to the element in the FOCUSED
// state.
//
// The calls block the main thread, all of one question within one time
// budget: a bus that is absent or off, an application that answers slowly and
// a tree too large to walk in time all give "cannot be told". The bus's
// address comes from AT_SPI_BUS_ADDRESS or from the session bus (org.a11y.Bus);
// the connection is opened at the first question and again after it broke.
// This process's own elements are never asked for: they would be served by
// the very thread that waits for them.
class AtSpiAccessibilityFocus : public AccessibilityFocus {
public:
    static constexpr std::chrono::milliseconds defaultBudget {250};

    explicit AtSpiAccessibilityFocus(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                                     std::chrono::milliseconds budget = defaultBudget);
    ~AtSpiAccessibilityFocus() override;
    AtSpiAccessibilityFocus(const AtSpiAccessibilityFocus&) = delete;
    AtSpiAccessibilityFocus& operator=(const AtSpiAccessibilityFocus&) = delete;

    std::optional<AccessibleElement> focusedElement(qint64 processId) override;

private:
    std::optional<QDBusConnection> connection(AtSpiBus::Question& question);
    void disconnect();

    QDBusConnection m_sessionBus;
    std::chrono::milliseconds m_budget;
    QString m_connectionName;
    bool m_connected = false;
};
