#pragma once

#include "Platform/Accessibility/AccessibilityFocus.h"

#include <QDBusConnection>

#include <chrono>
#include <functional>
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
// a tree too large to walk in time all give "cannot be told". A registry that
// has never listed an application of another process (it has just started,
// and the applications are still registering, or they never register) is
// asked again within the budget by every question, on whichever connection;
// it costs each question its budget until it lists one. Once it has, its
// empty list is the answer at once.
//
// The bus is the one the applications on the display register with, found
// as the desktop's accessibility library finds it: AT_SPI_BUS_ADDRESS, then
// the X11 root window's AT_SPI_BUS property, then the session bus
// (org.a11y.Bus). The connection is opened at the first question and again
// after it broke. This process's own elements are never asked for: they would
// be served by the very thread that waits for them.
class AtSpiAccessibilityFocus : public AccessibilityFocus {
public:
    static constexpr std::chrono::milliseconds defaultBudget {250};

    // Where the bus's address is looked for, in this order. Each gives an
    // empty address when it has none.
    struct BusAddressSources {
        std::function<QString()> environment; // AT_SPI_BUS_ADDRESS
        std::function<QString()> rootWindow;  // AT_SPI_BUS of the X11 root window
        std::function<QString()> sessionBus;  // org.a11y.Bus GetAddress
    };
    // The first address of the sources, in order, that connects() takes; a
    // source is asked only when those before it gave none that connects (a
    // root-window property can outlive the bus it names). Empty when none.
    static QString findBus(const BusAddressSources& sources, const std::function<bool(const QString&)>& connects);
    // The AT_SPI_BUS property of the X11 display's root window; empty off X11.
    static QString rootWindowBusAddress();

    explicit AtSpiAccessibilityFocus(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                                     std::chrono::milliseconds budget = defaultBudget);
    ~AtSpiAccessibilityFocus() override;
    AtSpiAccessibilityFocus(const AtSpiAccessibilityFocus&) = delete;
    AtSpiAccessibilityFocus& operator=(const AtSpiAccessibilityFocus&) = delete;

    std::optional<AccessibleElement> focusedElement(qint64 processId) override;

private:
    // The connection to the bus, opened when there is none.
    std::optional<QDBusConnection> connection(AtSpiBus::Question& question);
    void disconnect();

    QDBusConnection m_sessionBus;
    std::chrono::milliseconds m_budget;
    QString m_connectionName;
    bool m_connected = false;
    // The identifier of the bus the connection reaches, once it has said it.
    QString m_busId;
    // How many connections have been opened: a bus that does not say who it
    // is is known by its connection.
    int m_connections = 0;
};
