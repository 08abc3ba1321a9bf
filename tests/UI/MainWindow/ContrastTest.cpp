// Text that can be read in both appearances, measured on what is drawn: in the
// rendered picture of each window, the fill an area shows most and the text
// colour that stands out most from it (no palette or colour token is trusted),
// with the appearance forced light and dark after the windows were built.
#include "MainWindowTestSupport.h"

#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageGateView.h"
#include "UI/MainWindow/GlobalSearchOverlay.h"
#include "UI/MainWindow/HistoryControls.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/Onboarding/LanguageSelectionStepView.h"
#include "UI/Settings/SettingsWindowTestSupport.h"
#include "support/DrawnContrast.h"

#include <QCalendarWidget>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QTableView>
#include <QToolButton>

#include <functional>

namespace {

// What is checked: an area of a window's picture.
struct ContrastCase {
    // Named in the trace together with the appearance, so a failure tells which case it belongs
    // to.
    const char* name;
    // The picture's window, and the area in it.
    std::function<std::pair<QWidget*, QRect>()> find;
    // Whether the fill is the appearance's own (dark in dark, light in light);
    // an accent fill is neither.
    bool fillFollowsAppearance = true;
};

// The area of widget in root, less a field's frame.
std::pair<QWidget*, QRect> areaOf(QWidget* widget, QWidget* root, int inset = 3)
{
    // A widget that was not found becomes a null root, which fails the assertion in the loop below
    // under the name of its case.
    if (!widget || !root)
        return {nullptr, {}};
    // mapTo() needs root to be the widget itself or one of its ancestors.
    const QRect r(widget->mapTo(root, QPoint(0, 0)), widget->size());
    // With the default inset a field of 200 by 30 gives 194 by 24. A widget 6 pixels or less in
    // either direction leaves an empty area, which the caller rejects.
    return {root, r.adjusted(inset, inset, -inset, -inset)};
}

// Switches the appearance while the windows stay open, so a colour picked once at construction
// fails in a later pass. The settle function must run the event loop long enough for the switch to
// reach the widgets. A missing or empty area returns from here at once and leaves the remaining
// cases and passes unchecked.
void expectReadableInLightAndDark(const QList<ContrastCase>& cases, const std::function<void()>& settle)
{
    // Dark comes twice so that the change from light back to dark is covered too.
    for (const AppearanceName appearance : {AppearanceName::darkAqua, AppearanceName::aqua, AppearanceName::darkAqua}) {
        Appearance::shared().setApplicationAppearance(appearance);
        settle();
        for (const ContrastCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (Appearance::isDark(appearance) ? " / dark" : " / light"));
            const auto [root, area] = c.find();
            ASSERT_TRUE(root);
            ASSERT_FALSE(area.isEmpty());
            // Draws the whole root and not just the widget, so that a background painted by a
            // parent is in the picture.
            const QImage picture = root->grab().toImage();
            const DrawnContrast drawn = drawnContrast(picture, area);
            EXPECT_GE(drawn.ratio, 4.5) << "text " << drawn.text.name().toStdString() << " on "
                                        << drawn.fill.name().toStdString();
            // Contrast alone would pass a field that kept dark text on a light fill in the dark
            // appearance. A fill such as #1e1e1e has a lightness of about 0.12 and counts as dark.
            if (c.fillFollowsAppearance) {
                EXPECT_EQ(drawn.fill.lightnessF() < 0.5, Appearance::isDark(appearance))
                    << "fill " << drawn.fill.name().toStdString();
            }
        }
    }
}

} // namespace

class ContrastTest : public MainWindowFixture { };

TEST_F(ContrastTest, TextStandsOutFromItsFillInLightAndDark)
{
    add(QStringLiteral("first"), now());
    context().save();
    open();
    HistoryView* history = window->historyView();
    // The search fields are given text, since an empty one would draw its placeholder and that
    // colour would be measured instead.
    history->setSearchText(QStringLiteral("first"));
    window->showGlobalSearch();
    settle();
    ASSERT_TRUE(window->globalSearch());
    window->globalSearch()->field()->setText(QStringLiteral("fi"));
    FirstRecordingLanguageGateView gate([](const QString&) {}, [] {});
    gate.show();
    settle();
    gate.findChild<QLineEdit*>()->setText(QStringLiteral("Deu"));
    settle();

    // Built by the first case that needs them and then kept for the later passes, so they live
    // through the switches of appearance. A QPointer turns null when its window is deleted, so the
    // helpers build a new one and the closing at the end skips it.
    QPointer<QWidget> rangePanel;
    QPointer<QWidget> picker;
    QPointer<QMenu> menu;
    QPointer<QMessageBox> box;
    const auto range = [&] {
        if (!rangePanel)
            rangePanel = history->showCustomRangePanel();
        settle();
        return rangePanel.data();
    };
    // The custom range's date picker, opened from its first field.
    const auto calendar = [&]() -> QCalendarWidget* {
        if (!picker)
            picker = openDatePicker(range()->findChild<QDateEdit*>());
        settle();
        return picker ? picker->findChild<QCalendarWidget*>() : nullptr;
    };
    const auto calendarCell = [&](bool selected) -> std::pair<QWidget*, QRect> {
        QCalendarWidget* c = calendar();
        auto* view = c ? c->findChild<QTableView*>() : nullptr;
        if (!view)
            return {nullptr, {}};
        // The current cell is the selected day. If it is in column 3 the plain day is taken from
        // column 4, otherwise from column 3, so the two are never the same cell.
        const QModelIndex current = view->selectionModel()->currentIndex();
        // A plain day: the cell beside the selected one, in the same week.
        const QModelIndex index
            = selected ? current : view->model()->index(current.row(), current.column() == 3 ? 4 : 3);
        // visualRect() is relative to the table's viewport, while the picture is taken of the
        // whole picker, so the corner has to be mapped.
        const QRect cell = view->visualRect(index);
        return {picker.data(), QRect(view->viewport()->mapTo(picker.data(), cell.topLeft()), cell.size())};
    };
    // The finders hold references to the locals above and run again in each pass, so the list must
    // not outlive this test. The selected day alone opts out of the fill check, because of its
    // accent colour.
    const QList<ContrastCase> cases {
        {"history search field", [&] { return areaOf(history->searchField(), window.get()); }},
        {"global search field", [&] { return areaOf(window->globalSearch()->field(), window.get()); }},
        {"language gate search field", [&] { return areaOf(gate.findChild<QLineEdit*>(), &gate); }},
        {"custom range date field", [&] { return areaOf(range()->findChild<QDateEdit*>(), range()); }},
        {"custom range title", [&] { return areaOf(range()->findChild<DSText*>(), range(), 0); }},
        {"date picker month and year bar",
            [&] {
                // Found by the object name Qt gives the month button inside its calendar.
                QCalendarWidget* c = calendar();
                return c ? areaOf(c->findChild<QToolButton*>(QStringLiteral("qt_calendar_monthbutton")), picker, 0)
                         : std::pair<QWidget*, QRect>();
            }},
        {"date picker selected day", [&] { return calendarCell(true); }, false},
        {"date picker day", [&] { return calendarCell(false); }},
        {"filter menu",
            [&] {
                if (!menu) {
                    menu = history->findChild<FilterDropdownButton*>()->buildMenu();
                    // popup() returns at once, where exec() would block the test until the menu
                    // was closed.
                    menu->popup(QPoint(0, 0));
                }
                settle();
                return areaOf(menu.data(), menu.data());
            }},
        {"delete confirmation (drawn by Qt)",
            [&] {
                if (!box)
                    box = dsDestructiveConfirmation(window.get(), QStringLiteral("Delete?"),
                        QStringLiteral("This cannot be undone."), QStringLiteral("Cancel"), QStringLiteral("Delete"))
                              .box;
                // open() shows the box without waiting for an answer, so the loop can go on to
                // draw it.
                box->open();
                settle();
                return areaOf(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")), box.data(), 0);
            }},
    };
    expectReadableInLightAndDark(cases, [] { settle(); });
    // The picker goes before the range panel whose field opened it.
    if (picker)
        picker->close();
    if (menu)
        menu->close();
    if (box)
        box->close();
    if (rangePanel)
        rangePanel->close();
    window->globalSearch()->close();
    gate.close();
    settle();
}

class FieldContrastTest : public SettingsWindowFixture { };

// The text fields of the settings window and of onboarding.
TEST_F(FieldContrastTest, SettingsAndOnboardingFieldsStandOutFromTheirFill)
{
    const auto settle = [] {
        // Several rounds, because handling one event can queue another.
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    };
    // Signed in, with sync consent recorded but setup still to be done: the state in which the
    // page is expected to offer a password field, as asserted below.
    account = AuthUser {"u1", QStringLiteral("ada@example.org"), std::nullopt, false};
    user = QStringLiteral("u1");
    settings.recordSyncConsent();
    sync.setStatus(SyncStatus::needsSetup());
    storedPassword = QStringLiteral("correct horse battery");
    SettingsWindow window(std::nullopt, environment());
    window.resize(720, 900);
    window.show();
    settle();
    QWidget* page = window.startPageScrollArea()->widget();
    // Gives the page its full height, so that fields below the visible part of the scroll area are
    // laid out and can be drawn. The cases use the page as their root for the same reason.
    page->resize(window.startPageScrollArea()->viewport()->width(), page->sizeHint().height());
    auto* feedback = page->findChild<QPlainTextEdit*>(QStringLiteral("feedbackEditor"));
    ASSERT_TRUE(feedback);
    feedback->setPlainText(QStringLiteral("The pill hides my cursor."));
    QLineEdit* password = nullptr;
    // Takes the first line edit in password mode; any further one is ignored.
    for (auto* edit : page->findChildren<QLineEdit*>())
        if (edit->echoMode() == QLineEdit::Password && !password)
            password = edit;
    ASSERT_TRUE(password);
    // The characters are drawn masked, but in the field's text colour, so the contrast can still
    // be measured.
    password->setText(QStringLiteral("correct horse"));

    LanguageSelectionStepView languages;
    languages.resize(640, 560);
    languages.show();
    languages.setSearchText(QStringLiteral("Fr"));
    settle();
    auto* search = languages.findChild<QLineEdit*>();
    ASSERT_TRUE(search);

    // For the feedback editor the viewport is measured, which leaves its frame and scroll bars out
    // of the area.
    expectReadableInLightAndDark(
        {
            {"settings feedback field", [&] { return areaOf(feedback->viewport(), page); }},
            {"settings sync password field", [&] { return areaOf(password, page); }},
            {"onboarding language search field", [&] { return areaOf(search, &languages); }},
        },
        settle);
    // The forced appearance sits in a shared object and would otherwise outlast this test.
    Appearance::shared().setApplicationAppearance(std::nullopt);
    languages.close();
    window.close();
    settle();
}
