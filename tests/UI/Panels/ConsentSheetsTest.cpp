/*
 * Checks the consent sheets built by ConsentSheets: their texts, sizes and links, what their keys
 * and buttons call, their contrast in light and dark, and their fit in each supported language. A
 * sheet only reports a choice through its confirm and cancel callbacks and stays open until
 * dismiss() is called, so the fixture counts those calls and the tests compare the running totals.
 * Most sheets are created without a parent and held by a unique_ptr. Language and appearance are
 * process-wide, so tests that change them have to put them back.
 */
#include "PanelsGallery.h"

#include "Core/ProductSite.h"
#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/Panels/ConsentSheets.h"
#include "UI/TextFitCheck.h"
#include "support/DrawnContrast.h"
#include "support/FakeDesktopOpener.h"

#include <QAbstractButton>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

namespace {

// Members are public because the tables' build functions reach the callbacks through a
// ConsentSheetsTest reference; from a test's derived class, protected members would not be
// accessible that way.
class ConsentSheetsTest : public ::testing::Test {
public:
    void SetUp() override { LocalizationManager::shared().setLocale(QStringLiteral("en")); }
    // The gallery and the fit test end in another language; without this reset it would leak into
    // tests that compare English text.
    void TearDown() override { LocalizationManager::shared().setLocale(QStringLiteral("en")); }
    static QString t(const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); }
    // GoogleTest makes a new fixture for each test, so the counts start at zero there, but within
    // a test they add up across all its sheets.
    int confirms = 0, cancels = 0;
    std::function<void()> confirm = [this] { ++confirms; };
    std::function<void()> cancel = [this] { ++cancels; };
};

QUrl privacyAt(const QString& fragment)
{
    QUrl address = ProductSite::privacy();
    // A null string removes the fragment altogether, whereas an empty but non-null one would leave
    // a bare "#" at the end and the address would no longer compare equal.
    address.setFragment(fragment.isEmpty() ? QString() : fragment);
    return address;
}

} // namespace

// Each sheet: its texts, its buttons, its size, and the links under a
// divider below the text (none where the sheet has none), each opening its
// address through the desktop's opener.
TEST_F(ConsentSheetsTest, KeysButtonsAndLinksPerSheet)
{
    struct Link {
        QString label;
        QUrl address;
    };
    // One row per kind of sheet. Width is exact, while height may lie anywhere from minHeight to
    // maxHeight, since it depends on the text. An empty link list also means that no divider is
    // expected.
    const struct {
        const char* name;
        std::function<ConsentSheet*(ConsentSheetsTest&)> build;
        const char* title;
        const char* text;
        const char* confirmKey; // nullptr: the plain "OK"
        bool hasCancel;
        int width;
        int minHeight;
        int maxHeight;
        QList<Link> links;
    } cases[] = {
        {"sync", [](ConsentSheetsTest& f) { return ConsentSheets::sync(f.confirm, f.cancel, nullptr); },
            "sync.consentTitle", "sync.consentFullText", "sync.consentConfirm", true, 460, 400, 600,
            {{QStringLiteral("Murmelo Privacy Policy"), privacyAt(QStringLiteral("cross-device-sync"))}}},
        {"enhanced, turning on",
            [](ConsentSheetsTest& f) { return ConsentSheets::enhanced(true, f.confirm, f.cancel, nullptr); },
            "settings.enableEnhancedRecognition", "settings.enableEnhancedDesc", "enhanced.agreeAndEnable", true, 460,
            400, 600,
            {{QStringLiteral("ElevenLabs Privacy Policy"), ConsentSheets::speechProviderPrivacy},
                {QStringLiteral("Murmelo Privacy Policy"), privacyAt({})}}},
        {"enhanced, turning off",
            [](ConsentSheetsTest& f) { return ConsentSheets::enhanced(false, f.confirm, f.cancel, nullptr); },
            "settings.disableEnhancedRecognition", "settings.disableEnhancedDesc", "common.disable", true, 460, 400,
            600, {}},
        {"information", [](ConsentSheetsTest& f) { return ConsentSheets::enhancedInfo(f.confirm, nullptr); },
            "settings.aboutEnhancedRecognition", "settings.aboutEnhancedRecognitionDesc", nullptr, false, 380, 250, 400,
            {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ConsentSheet> sheet(c.build(*this));
        sheet->show();
        PanelsGallery::spin();
        EXPECT_EQ(sheet->titleText(), t(c.title));
        EXPECT_EQ(sheet->windowTitle(), t(c.title));
        EXPECT_EQ(sheet->bodyText(), t(c.text));
        // The cast is unchecked, so it relies on the sheet making its buttons as DSButton. "OK" is
        // compared as a literal because the information sheet's row has no key for it.
        EXPECT_EQ(static_cast<DSButton*>(sheet->confirmButton())->title(),
            c.confirmKey ? t(c.confirmKey) : QStringLiteral("OK"));
        if (c.hasCancel) {
            // Stops the test on a missing button, since the next line would dereference null.
            ASSERT_NE(sheet->cancelButton(), nullptr);
            EXPECT_EQ(static_cast<DSButton*>(sheet->cancelButton())->title(), t("common.cancel"));
        } else {
            EXPECT_EQ(sheet->cancelButton(), nullptr);
        }
        EXPECT_EQ(sheet->width(), c.width);
        EXPECT_GE(sheet->height(), c.minHeight);
        EXPECT_LE(sheet->height(), c.maxHeight);

        // The links, in order, under one divider below the text.
        const QList<QAbstractButton*> links = sheet->linkButtons();
        // Must stop on a mismatch: the loop below uses one index for both lists.
        ASSERT_EQ(links.size(), c.links.size());
        // Searches only the scrolled content, so a divider elsewhere in the sheet would not be
        // counted.
        const QList<DSDivider*> dividers = sheet->scrollArea()->widget()->findChildren<DSDivider*>();
        ASSERT_EQ(dividers.size(), c.links.isEmpty() ? 0 : 1);
        for (int i = 0; i < links.size(); ++i) {
            EXPECT_EQ(links[i]->text(), c.links[i].label);
            EXPECT_TRUE(links[i]->isVisible());
            EXPECT_EQ(links[i]->cursor().shape(), Qt::PointingHandCursor);
            // y() is relative to the parent, so these comparisons mean something only while the
            // links and the divider share one. dividers[0] exists whenever the loop runs, because
            // a sheet with links has exactly one divider.
            EXPECT_GT(links[i]->y(), dividers[0]->y());
            if (i > 0) {
                EXPECT_GT(links[i]->y(), links[i - 1]->y());
            }
        }

        // A new opener for each sheet, so its runs count from zero and its addresses belong to
        // this sheet alone.
        FakeDesktopOpener opener(FakeDesktopOpener::Behaviour::opens);
        // One at a time, so that the runs keep their order.
        for (int i = 0; i < links.size(); ++i) {
            QTest::mouseClick(links[i], Qt::LeftButton);
            // The opening may finish after the click returns, so the test waits up to 10 s for run
            // i + 1 before clicking the next link. Clicking on without waiting could mix up the
            // order compared below.
            ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == i + 1; }, 10'000));
        }
        QList<QUrl> expected;
        for (const Link& link : c.links)
            expected << link.address;
        EXPECT_EQ(opener.addresses(), expected);
        // The counts are not reset between sheets, so this also catches a callback made while an
        // earlier sheet was being destroyed.
        EXPECT_EQ(confirms + cancels, 0) << "a link hands nothing back";
    }
}

TEST_F(ConsentSheetsTest, KeysAndButtonsHandBackWithoutClosing)
{
    std::unique_ptr<ConsentSheet> sheet(ConsentSheets::enhanced(true, confirm, cancel, nullptr));
    sheet->show();
    // Return counts as confirm and Escape as cancel. With the clicks below that makes 1 + 2 = 3
    // confirms and 1 + 1 = 2 cancels. The second confirm click must count too: the sheet does not
    // lock itself after the first.
    QTest::keyClick(sheet.get(), Qt::Key_Return);
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->confirmButton(), Qt::LeftButton);
    QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
    EXPECT_EQ(confirms, 3);
    EXPECT_EQ(cancels, 2);
    EXPECT_TRUE(sheet->isVisible());
    // Closing the window asks for cancel; the presenter decides.
    sheet->close();
    EXPECT_EQ(cancels, 3);
    EXPECT_TRUE(sheet->isVisible());
    // The presenter's close asks for nothing.
    sheet->dismiss();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(confirms, 3);
    EXPECT_EQ(cancels, 3);

    // The information sheet binds no Escape.
    std::unique_ptr<ConsentSheet> info(ConsentSheets::enhancedInfo(confirm, nullptr));
    info->show();
    QTest::keyClick(info.get(), Qt::Key_Escape);
    // Escape must not confirm, and the sheet must stay open: it has no cancel callback that could
    // tell a presenter about it.
    EXPECT_EQ(confirms, 3);
    EXPECT_TRUE(info->isVisible());
    QTest::keyClick(info.get(), Qt::Key_Return);
    EXPECT_EQ(confirms, 4);

    // A sheet that deletes itself on close goes once dismissed.
    QPointer<ConsentSheet> owned(ConsentSheets::sync(confirm, cancel, nullptr));
    owned->setAttribute(Qt::WA_DeleteOnClose);
    owned->show();
    owned->dismiss();
    // Deletion on close is only posted as an event, and no event loop is running here to deliver
    // it, so it is sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(owned);
    // 4 confirms and 3 cancels from the steps above; dismissing the self-deleting sheet added
    // none.
    EXPECT_EQ(confirms + cancels, 7);
}

TEST_F(ConsentSheetsTest, LongTextScrollsInsideTheSheet)
{
    std::unique_ptr<ConsentSheet> sheet(ConsentSheets::sync(confirm, cancel, nullptr));
    sheet->show();
    PanelsGallery::spin();
    EXPECT_LE(sheet->height(), 600);
    EXPECT_GE(sheet->height(), 400);
    // The sentence has 21 characters, so 200 repeats give 4,200, far more than fits in 600 points
    // of height. The last three numbers are the width and the height limits of the real consent
    // sheets.
    ConsentSheet::Content content {QStringLiteral("Title"),
        QString(QStringLiteral("A long consent text. ")).repeated(200), {}, QStringLiteral("OK"), confirm,
        QStringLiteral("Cancel"), cancel, 460, 400, 600};
    ConsentSheet longSheet(content, nullptr);
    longSheet.show();
    PanelsGallery::spin();
    EXPECT_LE(longSheet.height(), 600);
    // A maximum above zero means that the content is taller than the visible part, so the surplus
    // is scrolled and does not stretch the sheet.
    EXPECT_GT(longSheet.scrollArea()->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(longSheet.confirmButton()->isVisible());
}

// The title, the text and the links' labels stand out from the sheet's
// background in both appearances.
TEST_F(ConsentSheetsTest, TextsAndLinksReadOnTheSheetInLightAndDark)
{
    for (const AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
        const bool dark = Appearance::isDark(appearance);
        SCOPED_TRACE(dark ? "dark" : "light");
        // Set before the sheet is built, so that it takes its colours from this appearance from
        // the start.
        Appearance::shared().setApplicationAppearance(appearance);
        std::unique_ptr<ConsentSheet> sheet(ConsentSheets::enhanced(true, confirm, cancel, nullptr));
        sheet->show();
        PanelsGallery::spin();
        // One picture serves all the measurements, so each area below is mapped into the sheet's
        // own coordinates.
        const QImage picture = sheet->grab().toImage();
        QList<std::pair<QString, QRect>> areas;
        // Hidden texts are left out: they are not in the picture, and their areas would measure
        // whatever lies there instead.
        for (DSText* text : sheet->findChildren<DSText*>())
            if (text->isVisibleTo(sheet.get()))
                areas.append({text->text().left(20), QRect(text->mapTo(sheet.get(), QPoint(0, 0)), text->size())});
        // Starts 20 points in and narrows by the same amount, so the right edge stays put: a link
        // 200 wide is measured from 20 to 200.
        for (QAbstractButton* link : sheet->linkButtons()) // the label, right of the symbol
            areas.append({link->text(), QRect(link->mapTo(sheet.get(), QPoint(20, 0)), link->size() - QSize(20, 0))});
        // Title, text and two links make four. Without this check, a search that found nothing
        // would let the loop pass without measuring.
        ASSERT_GE(areas.size(), 4);
        for (const auto& [name, area] : areas) {
            const DrawnContrast drawn = drawnContrast(picture, area);
            EXPECT_GE(drawn.ratio, 4.5) << name.toStdString() << ": " << drawn.text.name().toStdString() << " on "
                                        << drawn.fill.name().toStdString();
            // Contrast alone would also pass for a light sheet with dark text in dark mode, so the
            // background has to be on the right side of the middle too.
            EXPECT_EQ(drawn.fill.lightnessF() < 0.5, dark) << name.toStdString();
        }
    }
    // The fixture's TearDown restores only the language, so the appearance is put back here.
    Appearance::shared().setApplicationAppearance(std::nullopt);
}

// build/tests/gallery/panels-consent-sheet-<sheet>-<language>-<light|dark>.png
TEST_F(ConsentSheetsTest, Gallery)
{
    // The language is set before the renderings, since the sheets are built inside the callbacks
    // and take their texts then.
    for (const char* locale : {"en", "de", "ru"}) {
        LocalizationManager::shared().setLocale(QString::fromLatin1(locale));
        const QString suffix = QLatin1Char('-') + QString::fromLatin1(locale);
        PanelsGallery::render(QStringLiteral("consent-sheet-sync") + suffix,
            [this] { return ConsentSheets::sync(confirm, cancel, nullptr); });
        PanelsGallery::render(QStringLiteral("consent-sheet-enhanced-enable") + suffix,
            [this] { return ConsentSheets::enhanced(true, confirm, cancel, nullptr); });
        PanelsGallery::render(QStringLiteral("consent-sheet-enhanced-disable") + suffix,
            [this] { return ConsentSheets::enhanced(false, confirm, cancel, nullptr); });
        PanelsGallery::render(QStringLiteral("consent-sheet-enhanced-info") + suffix,
            [this] { return ConsentSheets::enhancedInfo(confirm, nullptr); });
    }
}

// Holds: on each consent sheet, in every interface language, each text shows
// whole at the sheet's own size: none is cut by its box, a parent or the
// sheet's edge (a long text scrolls), and none is shortened with an ellipsis.
// The renderings go to build/tests/gallery/fit/.
TEST_F(ConsentSheetsTest, EveryTextFitsInEveryLanguage)
{
    const TextFitCheck::Run run;
    const struct {
        const char* name;
        std::function<ConsentSheet*(ConsentSheetsTest&)> build;
    } sheets[] = {
        {"sync", [](ConsentSheetsTest& f) { return ConsentSheets::sync(f.confirm, f.cancel, nullptr); }},
        {"enhanced-on", [](ConsentSheetsTest& f) { return ConsentSheets::enhanced(true, f.confirm, f.cancel, nullptr); }},
        {"enhanced-off",
            [](ConsentSheetsTest& f) { return ConsentSheets::enhanced(false, f.confirm, f.cancel, nullptr); }},
        {"enhanced-info", [](ConsentSheetsTest& f) { return ConsentSheets::enhancedInfo(f.confirm, nullptr); }},
    };
    // Takes the languages from the manager's own list, so a newly added one is checked without
    // touching this test.
    for (const auto& locale : LocalizationManager::supportedLocales()) {
        LocalizationManager::shared().setLocale(locale.id);
        for (const auto& c : sheets) {
            std::unique_ptr<ConsentSheet> sheet(c.build(*this));
            sheet->show();
            PanelsGallery::spin();
            // The first string names the sheet in failures, such as "sync (de)"; the second is the
            // picture's path in the run's folder, ending in "consent-sheet-sync-de".
            TextFitCheck::expectEveryTextFits(sheet.get(), QStringLiteral("%1 (%2)").arg(QLatin1String(c.name), locale.id),
                QStringLiteral("%1/consent-sheet-%2-%3").arg(run.folder(), QLatin1String(c.name), locale.id));
        }
    }
}
