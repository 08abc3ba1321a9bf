#pragma once

#include "Platform/Accessibility/AccessibilityFocus.h"

#include <QDBusConnection>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace AtSpiBus {
struct Connection;
}

// Finds the focused element through the desktop's accessibility bus (AT-SPI
// over D-Bus), which GTK and Qt applications serve. The bus has no question
// for "the focused element", so each question walks the registered
// applications: the process's (or, without one, every application's) active
// window, depth first through what is showing, to the element in the FOCUSED
// state.
//
// A question never waits for the bus on the main thread: its calls are sent
// and their answers awaited (only connecting to the bus's local socket is
// done at once). Its time runs on Clock::shared(), in two parts:
//
// - Waiting for the process to be listed. Applications register with the
//   bus's registry some time after they start, or after the bus itself has
//   started (the first question may start it). While the bus is new (this
//   program is starting it, or its registry started less than newBusBound
//   ago), applications that were running before it may still be on their
//   way: while the registry has not listed an application of the process
//   asked about, the question waits for one until newBusBound after the
//   bus started, woken by the registry's announcement of each application
//   that registers; applications of other processes listed meanwhile are no
//   answer. A process that such a wait did not see register is waited for
//   once more, newBusBound from the start of the next question about it, as
//   it may not have run at all meanwhile (the answer says so). A settled
//   bus's registry has listed the applications on the display long since:
//   its first list is the answer (or after the budget, when one is given).
//   requestBus() and startRegistry() start the bus and its registry when
//   the program starts, so that a question rarely meets a new one.
// - Everything else (the registry's answers, the walk through the
//   application's windows) has answerBound from the question's start, or
//   from the end of the wait above when that is later: an application that
//   is on the bus answers, only more slowly on a loaded machine, and a quiet
//   machine answers long before either bound.
//
// A question that does not find the focused element also tells whether the
// process is on the bus: listed by the registry, or holding a connection to
// the bus (as an application does from before it registers until it quits).
// When that cannot be told of a bus that is there, it counts as on the bus.
//
// Without a process to ask about, a question waits as above for any
// application of another process, unless the registry has listed one
// before: its list is then the answer as it is.
//
// The bus is the one the applications on the display register with, found
// as the desktop's accessibility library finds it: AT_SPI_BUS_ADDRESS, then
// the X11 root window's AT_SPI_BUS property, then the session bus
// (org.a11y.Bus). The connection is opened at the first question and again
// after it broke; questions meanwhile wait for it within their budgets. This
// process's own elements are never asked for.
class AtSpiAccessibilityFocus : public AccessibilityFocus {
public:
    // How long a settled bus's registry is waited for to list the process:
    // not at all, its first list is the answer.
    static constexpr std::chrono::milliseconds defaultBudget {0};
    // How long after the bus has started its applications are waited for.
    static constexpr std::chrono::milliseconds newBusBound {5000};
    // How long the registry and an application are waited for to answer.
    static constexpr std::chrono::milliseconds answerBound {3000};

    // Where the bus's address is looked for, in this order. Each gives an
    // empty address when it has none.
    struct BusAddressSources {
        std::function<QString()> environment;             // AT_SPI_BUS_ADDRESS
        std::function<QString()> rootWindow;              // AT_SPI_BUS of the X11 root window
        std::function<QCoro::Task<QString>()> sessionBus; // org.a11y.Bus GetAddress
    };
    // The first address of the sources, in order, that connects() takes; a
    // source is asked only when those before it gave none that connects (a
    // root-window property can outlive the bus it names). Empty when none.
    static QCoro::Task<QString> findBus(BusAddressSources sources,
                                        std::function<QCoro::Task<bool>(QString)> connects);
    // The AT_SPI_BUS property of the X11 display's root window; empty off X11.
    static QString rootWindowBusAddress();
    // Asks the session's bus launcher for the accessibility bus, which
    // starts it when nothing has yet, so that the applications on the
    // display register with it. The bus's address, or an empty one with the
    // reason in error; ends within the session bus's own call timeout.
    static QCoro::Task<QString> requestBus(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                                           QString* error = nullptr);

    // Asks the registry of the bus at address for its applications, which
    // starts the registry when nothing has yet: a bus whose registry runs
    // from the program's start has settled by its first dictation. Whether
    // the registry answered; ends within the bus's own call timeout.
    static QCoro::Task<bool> startRegistry(QString address);

    explicit AtSpiAccessibilityFocus(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                                     std::chrono::milliseconds budget = defaultBudget);
    ~AtSpiAccessibilityFocus() override;
    AtSpiAccessibilityFocus(const AtSpiAccessibilityFocus&) = delete;
    AtSpiAccessibilityFocus& operator=(const AtSpiAccessibilityFocus&) = delete;

    // The question holds what it needs of this object: it may outlive it.
    QCoro::Task<FocusAnswer> focusAnswer(qint64 processId) override;

private:
    std::shared_ptr<AtSpiBus::Connection> m_connection;
    std::chrono::milliseconds m_budget;
};
