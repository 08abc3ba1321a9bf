// A looping animation runs only while its widget is on screen: a loop that
// nobody sees keeps Qt's 16 ms animation timer alive and the process awake.
#include "UI/DesignSystem/Components/DSProductComponents.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSVisibleLoop.h"
#include "UI/MainWindow/HistoryControls.h"
#include "UI/Onboarding/DictationTestStepView.h"
#include "UI/RecordDetail/RecordingLiveBadge.h"

#include <QAbstractAnimation>
#include <QApplication>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

int runningAnimations(const QWidget& window)
{
    int running = 0;
    for (const QAbstractAnimation* animation : window.findChildren<QAbstractAnimation*>())
        running += animation->state() == QAbstractAnimation::Running ? 1 : 0;
    return running;
}

// Each looping component of the interface, in a window of its own: it moves
// while shown, rests while its window is hidden or minimised, and moves again
// when the window comes back.
TEST(VisibleLoopsTest, LoopingComponentsRestWhileTheirWindowIsHidden)
{
    const bool animations = DSAnimatedValue::animationsEnabled();
    DSAnimatedValue::setAnimationsEnabled(true);
    const struct {
        const char* label;
        std::function<QWidget*(QWidget*)> make;
    } cases[] = {
        {"recording dot", [](QWidget* parent) { return new DSRecordingDot(parent); }},
        {"typing indicator", [](QWidget* parent) { return new DSTypingIndicator(parent); }},
        {"history badge, recording",
            [](QWidget* parent) { return new HistoryProgressBadge(HistoryProgressBadge::Kind::recording, parent); }},
        {"history badge, processing",
            [](QWidget* parent) { return new HistoryProgressBadge(HistoryProgressBadge::Kind::processing, parent); }},
        {"record detail spinner", [](QWidget* parent) { return new SpinnerMark(14, parent); }},
        {"record detail live badge", [](QWidget* parent) { return new RecordingLiveBadge(parent); }},
        {"onboarding record button", [](QWidget* parent) { return new MicRecordButton(true, parent); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QWidget window;
        (new QVBoxLayout(&window))->addWidget(c.make(&window));
        window.show();
        QCoreApplication::processEvents();
        EXPECT_GT(runningAnimations(window), 0);
        window.hide();
        EXPECT_EQ(runningAnimations(window), 0);
        window.show();
        EXPECT_GT(runningAnimations(window), 0);
        window.showMinimized();
        QCoreApplication::processEvents();
        window.hide();
        EXPECT_EQ(runningAnimations(window), 0);
        // A closed window is hidden too.
        window.showNormal();
        EXPECT_GT(runningAnimations(window), 0);
        window.close();
        EXPECT_EQ(runningAnimations(window), 0);
    }
    DSAnimatedValue::setAnimationsEnabled(animations);
}

TEST(VisibleLoopsTest, ALoopStartedOffScreenWaitsAndAMoveEndsIt)
{
    const bool animations = DSAnimatedValue::animationsEnabled();
    DSAnimatedValue::setAnimationsEnabled(true);
    QWidget window;
    auto* owner = new QWidget(&window);
    DSAnimatedValue value(owner, 0);
    value.loop(0, 1, DSAnimationSpec::curve(DSAnimationSpec::Kind::linear, 1.0), true);
    EXPECT_FALSE(value.isRunning()) << "nothing on screen";
    window.show();
    EXPECT_TRUE(value.isRunning());
    // A move replaces the loop: showing the window again does not bring it back.
    value.animateTo(0.5, DSAnimationSpec::curve(DSAnimationSpec::Kind::linear, 0.01));
    window.hide();
    value.reset(0.5);
    window.show();
    EXPECT_FALSE(value.isRunning());
    value.loop(0, 1, DSAnimationSpec::curve(DSAnimationSpec::Kind::linear, 1.0), true);
    EXPECT_TRUE(value.isRunning());
    // The owner alone hidden inside a shown window rests too.
    owner->hide();
    EXPECT_FALSE(value.isRunning());
    owner->show();
    EXPECT_TRUE(value.isRunning());
    DSAnimatedValue::setAnimationsEnabled(animations);

    // A plain animation under the same rule.
    QVariantAnimation spin;
    spin.setStartValue(0.0);
    spin.setEndValue(1.0);
    spin.setDuration(100);
    spin.setLoopCount(-1);
    DSVisibleLoop loop(owner, &spin);
    loop.setWanted(true);
    EXPECT_EQ(spin.state(), QAbstractAnimation::Running);
    window.hide();
    EXPECT_EQ(spin.state(), QAbstractAnimation::Stopped);
    window.show();
    EXPECT_EQ(spin.state(), QAbstractAnimation::Running);
    loop.setWanted(false);
    EXPECT_EQ(spin.state(), QAbstractAnimation::Stopped);
}

} // namespace
