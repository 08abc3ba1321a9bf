/*
 * Moves focus into a range of controls by Tab and by mouse, in light and dark, and reads window
 * pixels to tell whether the focus ring is painted. kinds() supplies the controls, and place()
 * shows one after a line edit in a plain window or finds it in the main window. ringSamples() then
 * picks four points where the ring should run, and distance() tells how far their colour is from
 * the focus colour. The steps build on each other: Tab brings the ring, a click on the focused
 * control removes it, and focus is moved away before a click gives it back.
 */
#include "UI/MainWindow/MainWindowTestSupport.h"

#include "UI/DesignSystem/Components/BrandButton.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSListRow.h"
#include "UI/DesignSystem/Components/DSProductComponents.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSSurface.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/MainWindow/TranscriptionCard.h"
#include "UI/Settings/SettingsBuildingBlocks.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>

namespace {

// A window in the window background colour.
class CanvasWindow : public QWidget {
protected:
    // The colour is resolved at each paint, so it follows the appearance the test has set. The
    // temporary painter ends with this statement, before the paint event returns.
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), DSColor::canvas().resolved()); }
};

// The largest difference in any one channel, from 0 to 255, ignoring alpha. Colours (10, 20, 30)
// and (15, 60, 30) differ by 5, 40 and 0, which gives 40.
int distance(const QColor& a, const QColor& b)
{
    return qMax(qAbs(a.red() - b.red()), qMax(qAbs(a.green() - b.green()), qAbs(a.blue() - b.blue())));
}

// Window pixels on the focus indicator's centre line, halfway along each side
// of the control's shape.
QList<QPoint> ringSamples(QWidget* control)
{
    const QRectF shape = DSKeyboardFocus::shapeRect(control);
    // Distance from the shape's edge to the middle of the ring's stroke.
    const qreal d = DSFocusIndicator::gap + DSFocusIndicator::width / 2;
    const QPointF c = shape.center();
    QList<QPoint> points;
    // The half pixel makes opposite sides match after rounding down. For a shape from 0 to 100 and
    // d = 3, the left point is pixel -3 and the right one, 102.5, is pixel 102: both lie just
    // inside the centre line. Without it the right point would be pixel 103, just outside. qFloor
    // also rounds negative values down, where a cast would round towards zero.
    for (const QPointF& p : {QPointF(shape.left() - d, c.y()), QPointF(shape.right() + d - 0.5, c.y()),
             QPointF(c.x(), shape.top() - d), QPointF(c.x(), shape.bottom() + d - 0.5)})
        points << control->mapTo(control->window(), QPoint(qFloor(p.x()), qFloor(p.y())));
    return points;
}

using RecordPtr = std::shared_ptr<TranscriptionRecord>;

// A row has either make or mainWindowItem. place() looks at make first, so a row without it needs
// the object name of an item in the main window.
struct ControlKind {
    const char* name;
    // Builds the control; null when it lives in the main window instead.
    std::function<QWidget*(const RecordPtr& record)> make;
    QString mainWindowItem = {};
};

std::vector<ControlKind> kinds()
{
    // Static, because the toggle's binding reads and writes it long after this function has
    // returned.
    static bool on = false;
    return {
        {"button-primary",
            [](const RecordPtr&) -> QWidget* {
                return new DSButton(QStringLiteral("Save"), std::nullopt, DSButtonVariant::primary, DSButtonSize::md);
            }},
        {"button-secondary",
            [](const RecordPtr&) -> QWidget* {
                return new DSButton(
                    QStringLiteral("Change"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::sm);
            }},
        {"icon-button",
            [](const RecordPtr&) -> QWidget* {
                return new DSIconButton(QStringLiteral("xmark"), DSButtonVariant::ghost, DSButtonSize::md);
            }},
        {"brand-button",
            [](const RecordPtr&) -> QWidget* {
                return new DSBrandButton(QStringLiteral("Get started"), std::nullopt, DSButtonSize::md);
            }},
        {"panel-button",
            [](const RecordPtr&) -> QWidget* {
                return new BrandButton(QStringLiteral("Continue"), BrandButtonStyle::primary);
            }},
        {"toggle",
            [](const RecordPtr&) -> QWidget* {
                return new DSSwitch(DSBinding {[] { return on; }, [](bool v) { on = v; }});
            }},
        {"chip",
            [](const RecordPtr&) -> QWidget* {
                return new DSLanguageChip(QStringLiteral("FR"), QStringLiteral("French"), false);
            }},
        {"text-field", [](const RecordPtr&) -> QWidget* { return new DSInputField; }},
        {"picker",
            [](const RecordPtr&) -> QWidget* {
                return new SettingsPicker({{QStringLiteral("English"), QStringLiteral("en")},
                                              {QStringLiteral("French"), QStringLiteral("fr")}},
                    QStringLiteral("en"), 140);
            }},
        {"segmented",
            [](const RecordPtr&) -> QWidget* {
                return new SettingsSegmentedPicker(
                    {{QStringLiteral("Off"), 0}, {QStringLiteral("Auto"), 1}, {QStringLiteral("Ask"), 2}}, 0, 240);
            }},
        {"settings-row",
            [](const RecordPtr&) -> QWidget* {
                auto* row = new SettingsNavigationRow(
                    QStringLiteral("paintbrush"), QStringLiteral("Theme"), DSColor::textSecondary);
                row->setFixedWidth(360);
                return row;
            }},
        {"round-button",
            [](const RecordPtr&) -> QWidget* {
                return new SettingsRoundButton(QStringLiteral("chevron.left"), 13, DSColor::surfaceSubtle);
            }},
        {"record-card",
            [](const RecordPtr& record) -> QWidget* {
                auto* card = new TranscriptionCard(record, {[] {}, [] {}, [] {}, [] {}, {}});
                // The history list lets cards take focus.
                card->setFocusPolicy(Qt::StrongFocus);
                // In a window 820 wide this leaves 300 for the line edit, margins and spacing.
                card->setFixedWidth(520);
                return card;
            }},
        {"sidebar-item", nullptr, QStringLiteral("mainWindow.sidebar.notesItem")},
    };
}

// The widget that Tab leaves for control.
QWidget* tabPredecessor(QWidget* control)
{
    // The focus chain is a ring, so the walk ends when it is back at control; null means that Tab
    // has nowhere else to come from.
    for (QWidget* w = control->previousInFocusChain(); w && w != control; w = w->previousInFocusChain()) {
        // The chain also holds hidden and disabled widgets, ones that Tab skips and the window
        // itself, none of which can be the starting point.
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() && !w->isWindow())
            return w;
    }
    return nullptr;
}

} // namespace

class FocusIndicatorTest : public MainWindowFixture {
protected:
    void TearDown() override
    {
        // The window goes first, since a card in it shows a record made through the base fixture.
        host.reset();
        MainWindowFixture::TearDown();
    }

    // Shows the control in an active window and returns it, or null if the main window has no item
    // of that name. The caller drops the window when done.
    QWidget* place(const ControlKind& kind)
    {
        if (!kind.make) {
            MainWindowView& main = open();
            return main.findChild<QWidget*>(kind.mainWindowItem);
        }
        host = std::make_unique<CanvasWindow>();
        auto* layout = new QHBoxLayout(host.get());
        // The ring is drawn outside the control, so the margins must leave room for it or the
        // sample points would fall outside the window.
        layout->setContentsMargins(24, 24, 24, 24);
        layout->setSpacing(24);
        // Added before the control, so it comes earlier in the focus chain and gives Tab a place
        // to start from.
        layout->addWidget(new QLineEdit);
        QWidget* control = kind.make(add(QStringLiteral("Meet on Thursday at ten."), at(2026, 3, 30, 9)));
        layout->addWidget(control);
        layout->addStretch(1);
        host->resize(820, 240);
        host->show();
        // A widget has keyboard focus only while its window is the active one.
        QApplication::setActiveWindow(host.get());
        settle();
        return control;
    }

    // Empty while the control under test lives in the main window.
    std::unique_ptr<QWidget> host;
};

// Every kind of control, light and dark: focus that Tab brings draws the
// indicator around the control in the focus colour; a click takes it away
// and focus from a click draws none.
TEST_F(FocusIndicatorTest, KeyboardFocusDrawsTheIndicatorAndAClickNever)
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/focus");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const ControlKind& kind : kinds()) {
        for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
            const bool dark = appearance == AppearanceName::darkAqua;
            SCOPED_TRACE(std::string(kind.name) + (dark ? " dark" : " light"));
            Appearance::shared().setApplicationAppearance(appearance);
            QWidget* control = place(kind);
            ASSERT_TRUE(control);
            // Resolved after the appearance is set, as the colour is looked up for the current
            // one.
            const QColor ring = DSColor::focusIndicator().resolved();
            // Grabs the whole window, because the ring lies outside the control's shape. Returns
            // the picture and one distance for each of the four sides.
            const auto samples = [&] {
                settle();
                const QImage image = control->window()->grab().toImage();
                QList<int> distances;
                for (const QPoint& p : ringSamples(control))
                    distances << distance(image.pixelColor(p), ring);
                return std::pair(image, distances);
            };

            // Focus from the keyboard.
            QWidget* before = tabPredecessor(control);
            ASSERT_TRUE(before);
            // The mouse reason keeps this preparatory step from counting as keyboard focus; only
            // the Tab that follows should bring the indicator.
            before->setFocus(Qt::MouseFocusReason);
            QTest::keyClick(before, Qt::Key_Tab);
            ASSERT_TRUE(control->hasFocus());
            EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), control);
            const auto [keyboardImage, keyboard] = samples();
            keyboardImage.save(QStringLiteral("%1/%2-%3.png")
                                   .arg(folder, QString::fromLatin1(kind.name),
                                       dark ? QStringLiteral("dark") : QStringLiteral("light")));
            // Up to 40 counts as the ring and above 60 as its absence. A value between, such as
            // 50, passes neither check, so a half-faded ring is not taken for a missing one.
            for (int d : keyboard)
                EXPECT_LE(d, 40) << "the indicator is drawn on every side";

            // A click on it (released outside, so that nothing is chosen or
            // opened) takes the indicator away; focus stays where the click left it.
            const QPoint centre = DSKeyboardFocus::shapeRect(control).center().toPoint();
            QTest::mousePress(control, Qt::LeftButton, {}, centre);
            QTest::mouseRelease(control, Qt::LeftButton, {}, QPoint(-40, -40));
            EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), nullptr);
            for (int d : samples().second)
                EXPECT_GT(d, 60) << "no indicator after a click";

            // Focus that a click gives draws none either.
            before->setFocus(Qt::MouseFocusReason);
            // A control that takes focus only by Tab leaves it where it was when clicked, so there
            // is nothing to check.
            if (control->focusPolicy() & Qt::ClickFocus) {
                QTest::mousePress(control, Qt::LeftButton, {}, centre);
                QTest::mouseRelease(control, Qt::LeftButton, {}, QPoint(-40, -40));
                EXPECT_TRUE(control->hasFocus());
                for (int d : samples().second)
                    EXPECT_GT(d, 60) << "no indicator on focus from a click";
            }
            // Whichever of the two windows this pass used is dropped, so the next one builds its
            // control anew in its own appearance.
            host.reset();
            window.reset();
        }
    }
}
