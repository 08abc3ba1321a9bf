// Text that can be read in both appearances: each field's text against the
// fill it is drawn on, each dialog's and menu's text against its window, with
// the appearance forced light and dark after the windows were built.
#include "MainWindowTestSupport.h"

#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/FirstRecordingLanguage/FirstRecordingLanguageGateView.h"
#include "UI/MainWindow/GlobalSearchOverlay.h"
#include "UI/MainWindow/HistoryControls.h"
#include "UI/MainWindow/HistoryView.h"

#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>

namespace {

// The colour over an opaque background.
QColor over(const QColor& top, const QColor& background)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + background.redF() * (1 - a)),
        float(top.greenF() * a + background.greenF() * (1 - a)), float(top.blueF() * a + background.blueF() * (1 - a)));
}

// The colour most of the rectangle shows: the fill behind the text.
QColor dominantColor(const QImage& image, const QRect& rect)
{
    QMap<QRgb, int> counts;
    const QRect r = rect.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return QColor(best);
}

// The contrast of widget's text (its foreground role) against what is drawn
// behind it in the picture of root.
// (Design-system text draws in its own colour token, not the palette's.)
double textContrast(QWidget* widget, QWidget* root, QPalette::ColorRole role)
{
    const QImage image = root->grab().toImage();
    const qreal dpr = image.devicePixelRatio();
    const QRect area(widget->mapTo(root, QPoint(0, 0)) * dpr, widget->size() * dpr);
    const QColor background = dominantColor(image, area);
    const auto* text = qobject_cast<DSText*>(widget);
    const QColor foreground = text ? text->currentColor() : widget->palette().color(QPalette::Active, role);
    return DSColor::contrastRatio(over(foreground, background), background);
}

} // namespace

class ContrastTest : public MainWindowFixture { };

TEST_F(ContrastTest, TextStandsOutFromItsFillInLightAndDark)
{
    add(QStringLiteral("first"), now());
    context().save();
    open();
    HistoryView* history = window->historyView();
    history->setSearchText(QStringLiteral("first"));
    window->showGlobalSearch();
    settle();
    ASSERT_TRUE(window->globalSearch());
    window->globalSearch()->field()->setText(QStringLiteral("fi"));
    FirstRecordingLanguageGateView gate([](const QString&) {}, [] {});
    gate.show();
    settle();

    struct Case {
        const char* name;
        // The widget whose text is checked and the window it is drawn in.
        std::function<std::pair<QWidget*, QWidget*>()> find;
        QPalette::ColorRole role;
    };
    QPointer<QWidget> rangePanel;
    QPointer<QMenu> menu;
    QPointer<QMessageBox> box;
    const QList<Case> cases {
        {"history search field", [&] { return std::pair<QWidget*, QWidget*>(history->searchField(), window.get()); },
            QPalette::Text},
        {"global search field",
            [&] { return std::pair<QWidget*, QWidget*>(window->globalSearch()->field(), window.get()); },
            QPalette::Text},
        {"language gate search field",
            [&] { return std::pair<QWidget*, QWidget*>(gate.findChild<QLineEdit*>(), &gate); }, QPalette::Text},
        {"custom range date field",
            [&] {
                if (!rangePanel)
                    rangePanel = history->showCustomRangePanel();
                settle();
                return std::pair<QWidget*, QWidget*>(rangePanel->findChild<QDateEdit*>(), rangePanel.data());
            },
            QPalette::Text},
        {"custom range title",
            [&] {
                if (!rangePanel)
                    rangePanel = history->showCustomRangePanel();
                settle();
                return std::pair<QWidget*, QWidget*>(rangePanel->findChild<DSText*>(), rangePanel.data());
            },
            QPalette::WindowText},
        {"filter menu",
            [&] {
                if (!menu) {
                    menu = history->findChild<FilterDropdownButton*>()->buildMenu();
                    menu->popup(QPoint(0, 0));
                }
                settle();
                return std::pair<QWidget*, QWidget*>(menu.data(), menu.data());
            },
            QPalette::Text},
        {"delete confirmation",
            [&] {
                if (!box)
                    box = dsDestructiveConfirmation(window.get(), QStringLiteral("Delete?"),
                        QStringLiteral("This cannot be undone."), QStringLiteral("Cancel"), QStringLiteral("Delete"))
                              .box;
                box->open();
                settle();
                return std::pair<QWidget*, QWidget*>(
                    box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")), box.data());
            },
            QPalette::WindowText},
    };
    for (const AppearanceName appearance : {AppearanceName::darkAqua, AppearanceName::aqua, AppearanceName::darkAqua}) {
        Appearance::shared().setApplicationAppearance(appearance);
        settle();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (Appearance::isDark(appearance) ? " / dark" : " / light"));
            const auto [widget, root] = c.find();
            ASSERT_TRUE(widget);
            ASSERT_TRUE(root);
            EXPECT_GE(textContrast(widget, root, c.role), 4.5);
        }
    }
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
