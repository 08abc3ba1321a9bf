// Where the accessibility bus is looked for: AT_SPI_BUS_ADDRESS, then the X11
// root window's AT_SPI_BUS, then the session bus's org.a11y.Bus; the first
// address whose bus takes the connection, each place asked only when those
// before it gave none.
#include "Platform/Accessibility/AtSpiAccessibilityFocus.h"
#include "support/RunTask.h"

#include <QSet>

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    QString environment;
    QString rootWindow;
    QString sessionBus;
    QSet<QString> reachable;
    QString expected;
    QString asked; // e, r and s in the order the places were asked
};

TEST(AtSpiBusAddressTest, TheFirstPlaceInTheDesktopsOrderWithABusThatTakesTheConnection)
{
    const QString env = QStringLiteral("unix:path=/run/env-bus");
    const QString root = QStringLiteral("unix:path=/run/root-bus");
    const QString session = QStringLiteral("unix:path=/run/session-bus");
    const Case cases[] = {
        {"the environment first", env, root, session, {env, root, session}, env, QStringLiteral("e")},
        {"then the root window", {}, root, session, {root, session}, root, QStringLiteral("er")},
        {"then the session bus", {}, {}, session, {session}, session, QStringLiteral("ers")},
        {"a root window naming a bus that is gone", {}, root, session, {session}, session, QStringLiteral("ers")},
        {"an environment naming a bus that is gone", env, root, session, {root}, root, QStringLiteral("er")},
        {"nowhere", {}, {}, {}, {}, QString(), QStringLiteral("ers")},
        {"no bus takes the connection", env, root, session, {}, QString(), QStringLiteral("ers")},
    };
    for (const Case& c : cases) {
        QString asked;
        QStringList tried;
        const AtSpiAccessibilityFocus::BusAddressSources sources {
            [&] { asked += QLatin1Char('e'); return c.environment; },
            [&] { asked += QLatin1Char('r'); return c.rootWindow; },
            [&]() -> QCoro::Task<QString> {
                asked += QLatin1Char('s');
                co_return c.sessionBus;
            },
        };
        const auto found = runTask(AtSpiAccessibilityFocus::findBus(sources, [&](QString address) -> QCoro::Task<bool> {
            tried << address;
            co_return c.reachable.contains(address);
        }));
        EXPECT_EQ(found.value, c.expected) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
        EXPECT_FALSE(tried.contains(QString())) << c.name << ": an empty address is no bus";
    }
}

} // namespace
