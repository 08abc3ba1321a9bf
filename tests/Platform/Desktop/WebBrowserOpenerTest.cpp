// The desktop's opener, run as a child: its verdict for each way it can end,
// the addresses it is given, and its output kept away from ours.
#include "Platform/Desktop/WebBrowserOpener.h"

#include "Async/Clock.h"
#include "support/FakeDesktopOpener.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace {

using Behaviour = FakeDesktopOpener::Behaviour;
using Verdict = WebBrowserOpener::Verdict;

// Each case runs WebBrowserOpener::open against a fake opener with a set behaviour and polls for
// the verdict while the event loop runs. The shared clock is replaced by a TestClock, so the
// opener's time limit passes only when the test advances it. What reached standard error is then
// searched for the private parts of the addresses.
TEST(WebBrowserOpenerTest, EachEndOfTheOpenerHasItsVerdictAndItsOutputGoesNowhere)
{
    TestClock clock;
    Clock::setShared(&clock);
    const QUrl page(QStringLiteral("https://example.org/login?state=S3cret"));
    const QUrl mail(QStringLiteral("mailto:?subject=Notes&body=Private%20words%20of%20the%20meeting"));
    const struct {
        const char* label;
        Behaviour behaviour;
        QUrl address;
        Verdict verdict;
        bool runs;
    } cases[] = {
        {"a page that opens", Behaviour::opens, page, Verdict::opened, true},
        {"an e-mail that opens", Behaviour::opens, mail, Verdict::opened, true},
        {"a page that fails", Behaviour::fails, page, Verdict::failed, true},
        {"an e-mail that fails", Behaviour::fails, mail, Verdict::failed, true},
        {"a page the opener sits on", Behaviour::hangs, page, Verdict::undecided, true},
        {"an e-mail the opener sits on", Behaviour::hangs, mail, Verdict::undecided, true},
        {"another scheme", Behaviour::opens, QUrl(QStringLiteral("file:///etc/passwd")), Verdict::failed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QByteArray caught;
        {
            FakeDesktopOpener opener(c.behaviour);
            std::optional<Verdict> verdict;
            // The lambda takes parameters instead of captures because the coroutine can still be
            // suspended when the closure is gone: parameters live in the coroutine's frame,
            // captures do not. The verdict is passed by reference and must outlive the coroutine.
            auto opening = [](QUrl address, std::optional<Verdict>& out) -> QCoro::Task<void> {
                out = co_await WebBrowserOpener::open(address);
            }(c.address, verdict);
            if (c.runs) {
                // An early verdict also ends this wait, so an opener that never starts fails at
                // the checks below without using up the ten seconds.
                ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 1 || verdict.has_value(); }, 10'000));
            }
            if (c.behaviour == Behaviour::hangs) {
                // Not before its time.
                QTest::qWait(50);
                EXPECT_FALSE(verdict);
                // Moving the clock by exactly the limit must turn the hanging opener into
                // undecided, with no real waiting.
                clock.advance(WebBrowserOpener::verdictWait);
            }
            ASSERT_TRUE(QTest::qWaitFor([&] { return verdict.has_value(); }, 10'000));
            EXPECT_EQ(*verdict, c.verdict);
            EXPECT_EQ(opener.addresses(), c.runs ? QList<QUrl> {c.address} : QList<QUrl> {});
            opener.giveBack();
            caught = opener.standardError();
        }
        EXPECT_FALSE(caught.contains("S3cret")) << caught.toStdString();
        EXPECT_FALSE(caught.contains("Private")) << caught.toStdString();
    }
    // The clock is a local of this test, so the shared pointer is reset before it goes out of
    // scope.
    Clock::setShared(nullptr);
}

} // namespace
