// Renders the main window and the history in light and dark to
// build/tests/gallery/main-window-*.png: empty, full, compact, search open, the
// tags sheet, and a card of every status.
#include "MainWindowTestSupport.h"

#include "UI/MainWindow/GlobalSearchOverlay.h"
#include "UI/MainWindow/HistoryControls.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/MainWindow/SidebarTagsSection.h"
#include "UI/MainWindow/TranscriptionCard.h"

#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QVBoxLayout>

namespace {

// Averages HSL lightness, from 0 for black to 1 for white, over every seventh pixel of every
// seventh row. A 15x8 image gives six samples, at x 0, 7, 14 and y 0, 7. An image without pixels
// gives 0 instead of a division by zero.
double meanLightness(const QImage& image)
{
    double sum = 0;
    int n = 0;
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7, ++n)
            sum += QColor(image.pixel(x, y)).lightnessF();
    return n ? sum / n : 0;
}

} // namespace

class MainWindowGalleryTest : public MainWindowFixture {
protected:
    // Light must come first in the loop: its mean lightness is kept in a local for the dark pass
    // to compare with. A null grab ends only this helper, so the calling test goes on to its next
    // state.
    void renderBoth(QWidget* widget, const QString& name)
    {
        double light = 0;
        for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
            Appearance::shared().setApplicationAppearance(appearance);
            settle();
            const QImage image = widget->grab().toImage();
            ASSERT_FALSE(image.isNull());
            const bool dark = Appearance::isDark(appearance);
            const QString path
                = QStringLiteral("%1/main-window-%2-%3.png")
                      .arg(galleryFolder(), name, dark ? QStringLiteral("dark") : QStringLiteral("light"));
            EXPECT_TRUE(image.save(path)) << path.toStdString();
            // The margin catches a widget that kept its light colours: with a light mean of 0.9,
            // the dark one must be below 0.7.
            if (dark)
                EXPECT_LT(meanLightness(image), light - 0.2)
                    << name.toStdString() << ": the dark rendering is not dark";
            else
                light = meanLightness(image);
        }
        // The last pass forced dark; dropping the override keeps it from carrying over into the
        // next state.
        Appearance::shared().setApplicationAppearance(std::nullopt);
    }
};

TEST_F(MainWindowGalleryTest, RendersEveryStateInLightAndDark)
{
    open();
    renderBoth(window.get(), QStringLiteral("empty"));

    // The empty window goes before the store is filled, so the next one opens over records and
    // tags that already exist.
    window.reset();
    populate();
    tags.createTag(QStringLiteral("work"), false);
    tags.createTag(QStringLiteral("Slack"), true);
    open();
    renderBoth(window.get(), QStringLiteral("full"));

    window->setSidebarCompact(true);
    settle();
    renderBoth(window.get(), QStringLiteral("compact"));
    window->setSidebarCompact(false);

    window->historyView()->setSearchText(QStringLiteral("report"));
    settle();
    renderBoth(window.get(), QStringLiteral("history-search"));
    // Closing the field also ends the search, so the later pictures show the unfiltered list
    // behind them.
    window->historyView()->setSearchExpanded(false);

    window->showGlobalSearch();
    settle();
    ASSERT_TRUE(window->globalSearch());
    window->globalSearch()->field()->setText(QStringLiteral("o"));
    settle();
    renderBoth(window.get(), QStringLiteral("search-open"));
    window->globalSearch()->close();
    settle();

    QDialog* sheet = window->tagsSection()->openManageSheet();
    ASSERT_TRUE(sheet);
    settle();
    renderBoth(sheet, QStringLiteral("tags-sheet"));
    sheet->close();
    settle();

    // What Qt draws itself: the delete confirmation, a filter menu and the
    // custom range's date fields.
    HistoryView* history = window->historyView();
    // This only raises the question; the dialog is pictured and then closed without pressing its
    // delete button.
    history->requestDelete(context().fetch<TranscriptionRecord>(FetchDescriptor {}).front());
    settle();
    ASSERT_TRUE(history->openDialog());
    renderBoth(history->openDialog(), QStringLiteral("delete-confirmation"));
    history->openDialog()->close();
    settle();
    QMenu* menu = history->findChild<FilterDropdownButton*>()->buildMenu();
    // popup() returns at once, where exec() would block until the menu closed and leave nothing to
    // picture.
    menu->popup(QPoint(0, 0));
    settle();
    renderBoth(menu, QStringLiteral("filter-menu"));
    menu->close();
    // buildMenu() hands over a menu that the test deletes itself once it is pictured.
    delete menu;
    QWidget* range = history->showCustomRangePanel();
    settle();
    renderBoth(range, QStringLiteral("custom-range"));
    // The date picker the custom range's field opens.
    QWidget* picker = openDatePicker(range->findChild<QDateEdit*>());
    ASSERT_TRUE(picker);
    renderBoth(picker, QStringLiteral("date-picker"));
    picker->close();
    range->close();
    settle();

    // Every card, hovered so that the actions show.
    QWidget column;
    // The column lives on the stack and owns its layout and cards, which go with it when the test
    // ends.
    column.resize(760, 10);
    auto* layout = new QVBoxLayout(&column);
    layout->setContentsMargins(32, 12, 32, 12);
    FetchDescriptor d;
    d.sortBy = {{QStringLiteral("createdAt"), false}};
    int i = 0;
    for (const auto& record : context().fetch<TranscriptionRecord>(d)) {
        // At most twelve cards are built. The increment comes before the body, so i is 1 for the
        // first card, and that one alone is hovered below.
        if (i++ >= 12)
            break;
        auto* card = new TranscriptionCard(record, {[] {}, [] {}, [] {}, [] {}, {}}, &column);
        card->setHovered(i == 1);
        // 64 is the layout's left and right margins, 32 each, so the height is worked out for the
        // 696 pixels a card gets in the 760 wide column.
        card->setFixedHeight(card->heightForWidth(760 - 64));
        layout->addWidget(card);
    }
    // Comes after the cards are added, since the size is taken from the layout's contents.
    column.adjustSize();
    column.show();
    settle();
    renderBoth(&column, QStringLiteral("cards"));
}
