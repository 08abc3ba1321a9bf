/*
 * Checks the pill's tooltips and its two-button prompt: how a hotkey string becomes key caps, how
 * sizes follow the text, what stands in for fields left out, and how the prompt answers the
 * pointer. The tooltips are asked directly for their caps, sizes and texts. The prompt gets
 * hand-made Qt events instead, and its callbacks append to one list, so that the order of the
 * answers is checked as well.
 */
#include "PillTestSupport.h"

#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/FloatingPill/PillTooltips.h"

#include <QEnterEvent>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace {

using Cap = HintTooltip::KeyCap;

QColor white(qreal opacity)
{
    return QColor::fromRgbF(1, 1, 1, opacity);
}

TEST(PillTooltipTest, HotkeyTextSplitsIntoModifierCapsAndOneMainKey)
{
    const auto& defs = HintTooltip::modifierDefs();
    // Glyph, label and text colour are read from the table by index, so a case states which
    // modifier must be recognised; only the 0.08 background is written out here.
    auto modifier = [&](int i) { return Cap {defs[i].glyph, defs[i].label, defs[i].fg, white(0.08)}; };
    auto main = [](const QString& label) { return Cap {std::nullopt, label, white(1), white(0.12)}; };
    struct Case {
        QString hotkey;
        QList<Cap> caps;
    };
    // Modifiers are taken from the front in table order. In ❖⇧K, ❖ is entry 3 and ⇧ the earlier
    // entry 2, so ⇧ stays in the main cap. The list ends in one main cap even when the text is
    // empty.
    const std::vector<Case> cases {
        {QStringLiteral("⌃⌥K"), {modifier(0), modifier(1), main("K")}},
        // Out of the fixed order only the first is recognised.
        {QStringLiteral("❖⇧K"), {modifier(3), main(QStringLiteral("⇧K"))}},
        {QStringLiteral("❖❖K"), {modifier(3), main(QStringLiteral("❖K"))}},
        // A lone modifier: the main cap repeats the whole text.
        {QStringLiteral("❖"), {modifier(3), main(QStringLiteral("❖"))}},
        {QString(), {main(QString())}},
        {QStringLiteral("Right Super"), {main("Right Super")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HintTooltip::hotkeyCaps(c.hotkey), c.caps) << c.hotkey.toStdString();
    // The cases above take their expected labels from the table itself and would not notice a
    // changed label, so two are spelled out.
    EXPECT_EQ(defs[0].label, "Ctrl");
    EXPECT_EQ(defs[2].label, "Shift");
}

TEST(PillTooltipTest, TooltipsKeepOneLineAtTheirNaturalWidth)
{
    const QSizeF shortHint = HintTooltip(QStringLiteral("K")).naturalSize();
    const QSizeF longHint = HintTooltip(QStringLiteral("⌃⌥⇧❖") + QString(40, 'W')).naturalSize();
    // Four modifiers and 40 wide letters must widen the hint by more than 200 over a single key;
    // the equal height shows that nothing wrapped.
    EXPECT_GT(longHint.width(), shortHint.width() + 200);
    EXPECT_DOUBLE_EQ(longHint.height(), shortHint.height());

    const SavedToHistoryTooltip plain;
    const SavedToHistoryTooltip message(QString(80, 'x'));
    EXPECT_GT(message.naturalSize().width(), plain.naturalSize().width());
    EXPECT_DOUBLE_EQ(message.naturalSize().height(), plain.naturalSize().height());
    // Without a shadow the whole widget is the capsule's slot.
    EXPECT_EQ(plain.shadowMargins(), QMargins());
    EXPECT_GT(HintTooltip(QString()).shadowMargins().bottom(), 0);
}

TEST(PillTooltipTest, SavedToHistoryFallsBackToItsOwnLookPerField)
{
    const SavedToHistoryTooltip plain;
    EXPECT_EQ(plain.displayText(), LocalizationManager::shared().t("pill.savedToHistory"));
    EXPECT_EQ(plain.displayIconName(), "checkmark.circle.fill");
    EXPECT_EQ(plain.displayIconColor(), DSColor::Semantic::success().resolved());

    // The message is itself a localisation key, so a lookup would show up as the translated text.
    const SavedToHistoryTooltip onlyMessage(QStringLiteral("pill.savedToHistory"));
    EXPECT_EQ(onlyMessage.displayText(), "pill.savedToHistory") << "a given message is shown without lookup";
    EXPECT_EQ(onlyMessage.displayIconName(), "checkmark.circle.fill");

    // A message that is given but empty stays empty; the fallback is only for one that is left
    // out.
    const SavedToHistoryTooltip full(QString(), QStringLiteral("clock.arrow.circlepath"), QColor(Qt::red));
    EXPECT_EQ(full.displayText(), QString());
    EXPECT_EQ(full.displayIconName(), "clock.arrow.circlepath");
    EXPECT_EQ(full.displayIconColor(), QColor(Qt::red));
}

TEST(PillTooltipTest, PromptButtonsLightUpUnderThePointerAndActOnAFullClick)
{
    QStringList calls;
    MeetingSwitchPromptView prompt([&] { calls << "accept"; }, [&] { calls << "decline"; },
        QStringLiteral("pill.switchToMeeting"), QStringLiteral("person.2.wave.2"),
        [&](bool on) { calls << QStringLiteral("hover %1").arg(on); });
    auto mouse = [&](QEvent::Type type, const QPointF& at) {
        // Qt reports in the held buttons the state after the event: the left button for a press,
        // none for its release. A move has no button that changed.
        QMouseEvent event(type, at, prompt.mapToGlobal(at), type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton,
            type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&prompt, &event);
    };
    const QPointF decline = prompt.declineButtonRect().center();
    const QPointF accept = prompt.acceptButtonRect().center();
    EXPECT_LT(prompt.declineButtonRect().right(), prompt.acceptButtonRect().left());

    // The pointer enters right over the decline button, so the position in the enter event has to
    // light it up before any move arrives.
    QEnterEvent enter(decline, decline, prompt.mapToGlobal(decline));
    QCoreApplication::sendEvent(&prompt, &enter);
    EXPECT_TRUE(prompt.isDeclineHovered());
    mouse(QEvent::MouseMove, accept);
    EXPECT_FALSE(prompt.isDeclineHovered());
    EXPECT_TRUE(prompt.isAcceptHovered());
    EXPECT_EQ(calls, QStringList {"hover 1"}) << "moving between the buttons answers nothing";

    // A press that slides off its button does not act.
    mouse(QEvent::MouseButtonPress, accept);
    // Pressed on accept but released on decline, so neither callback may run. The final list
    // therefore holds one accept and one decline, from the two full clicks that follow.
    mouse(QEvent::MouseButtonRelease, decline);
    mouse(QEvent::MouseButtonPress, accept);
    mouse(QEvent::MouseButtonRelease, accept);
    mouse(QEvent::MouseButtonPress, decline);
    mouse(QEvent::MouseButtonRelease, decline);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&prompt, &leave);
    // One hover report for entering and one for leaving; the moves and clicks in between add none.
    EXPECT_EQ(calls, (QStringList {"hover 1", "accept", "decline", "hover 0"}));
    EXPECT_FALSE(prompt.isAcceptHovered());

    // Without a hover callback entering and leaving only changes the looks.
    MeetingSwitchPromptView quiet([] {}, [] {}, QStringLiteral("pill.meetingQuestion"), QStringLiteral("mic.fill"), {});
    QCoreApplication::sendEvent(&quiet, &enter);
    QCoreApplication::sendEvent(&quiet, &leave);
}

} // namespace
