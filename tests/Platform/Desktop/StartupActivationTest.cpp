// A second start hands the launcher's token to the running instance, which
// spends it on the window it brings forward.
#include "Platform/Desktop/StartupActivation.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace {

// The tests follow a launch token from the environment of a second start to the window it
// activates. messagesFromEnvironment turns the two launcher variables into text lines, accept
// parses such a line and keeps its token, and bringForward or finish clears what is pending. The
// pending tokens belong to no object and so outlast a single test; the second test expects none at
// its start and leaves none behind.
TEST(StartupActivationTest, ASecondStartForwardsOnlyWellFormedTokens)
{
    const struct {
        const char* label;
        QString startupId;
        QString activationToken;
        QStringList lines;
    } cases[] = {
        {"none", {}, {}, {}},
        {"X11 launch", "launcher-12-host-murmelo-0_TIME4711", {}, {"startup-id launcher-12-host-murmelo-0_TIME4711"}},
        {"Wayland launch", {}, "abc123", {"activation-token abc123"}},
        {"both", "id_TIME1", "tok", {"startup-id id_TIME1", "activation-token tok"}},
        {"a space would split the line", "two words", {}, {}},
        {"a quote", "a\"b", {}, {}},
        {"a newline", "a\nreopen", {}, {}},
        {"too long", QString(StartupActivation::maxTokenLength + 1, QLatin1Char('x')), {}, {}},
    };
    for (const auto& c : cases) {
        // A default-constructed environment is empty, so launcher variables of the session running
        // the tests cannot reach the result.
        QProcessEnvironment environment;
        if (!c.startupId.isEmpty())
            environment.insert(QStringLiteral("DESKTOP_STARTUP_ID"), c.startupId);
        if (!c.activationToken.isEmpty())
            environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), c.activationToken);
        EXPECT_EQ(StartupActivation::messagesFromEnvironment(environment), c.lines) << c.label;
    }
}

TEST(StartupActivationTest, TheRunningInstanceKeepsTheTokenForTheNextWindowItBringsForward)
{
    // Rejected lines return false and store nothing: one with another keyword, one with an empty
    // token and one whose token contains a space.
    EXPECT_FALSE(StartupActivation::accept(QStringLiteral("reopen")));
    EXPECT_FALSE(StartupActivation::accept(QStringLiteral("startup-id ")));
    EXPECT_FALSE(StartupActivation::accept(QStringLiteral("startup-id a b")));
    EXPECT_EQ(StartupActivation::pendingStartupId(), std::nullopt);

    ASSERT_TRUE(StartupActivation::accept(QStringLiteral("startup-id first_TIME10")));
    // A newer launch replaces one nobody answered.
    ASSERT_TRUE(StartupActivation::accept(QStringLiteral("startup-id second_TIME20")));
    // The two kinds are kept side by side: this token leaves the pending startup id in place.
    ASSERT_TRUE(StartupActivation::accept(QStringLiteral("activation-token wl-token")));
    EXPECT_EQ(StartupActivation::pendingStartupId(), QStringLiteral("second_TIME20"));
    EXPECT_EQ(StartupActivation::pendingActivationToken(), QStringLiteral("wl-token"));

    QWidget window;
    window.show();
    // The variable belongs to the whole process and bringForward overwrites it, so its value is
    // saved for the tests that follow.
    const QByteArray savedToken = qgetenv("XDG_ACTIVATION_TOKEN");
    StartupActivation::bringForward(&window);
    EXPECT_EQ(qgetenv("XDG_ACTIVATION_TOKEN"), QByteArray("wl-token"));
    qputenv("XDG_ACTIVATION_TOKEN", savedToken);
    // Bringing a window forward uses up both tokens, so a later window cannot reuse them.
    EXPECT_EQ(StartupActivation::pendingStartupId(), std::nullopt);
    EXPECT_EQ(StartupActivation::pendingActivationToken(), std::nullopt);

    ASSERT_TRUE(StartupActivation::accept(QStringLiteral("startup-id third")));
    StartupActivation::finish();
    EXPECT_EQ(StartupActivation::pendingStartupId(), std::nullopt);
}

TEST(StartupActivationTest, TheLaunchTimeIsReadFromTheStartupId)
{
    // Only the digits after _TIME count; the 1234 earlier in the id is ignored. A missing marker
    // or a non-numeric rest gives no value instead of 0.
    EXPECT_EQ(StartupActivation::startupTimestamp(QStringLiteral("kwin-1234-host-murmelo-0_TIME98765")), 98765ul);
    EXPECT_EQ(StartupActivation::startupTimestamp(QStringLiteral("no-time")), std::nullopt);
    EXPECT_EQ(StartupActivation::startupTimestamp(QStringLiteral("x_TIMEsoon")), std::nullopt);
}

} // namespace
