// Every popover, sheet and dialog in every interface language, light and dark:
// each text it shows has the room it needs (a one-line text its full width, a
// wrapping text its full height, a button its whole size) and lies inside its
// window, and buttons side by side line up. Renders each to
// build/tests/gallery/dialog-words-<surface>-<language>-<light|dark>.png.
#include "../RecordDetail/RecordDetailFixture.h"
#include "support/TextRoom.h"

#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Tags/TagManager.h"
#include "Services/Tags/TagStore.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/MainWindow/SidebarTagsSection.h"
#include "UI/PageLeaveGuard.h"
#include "UI/Panels/AIPromptSheet.h"
#include "UI/Panels/ConsentSheets.h"
#include "UI/Panels/UpdateResultDialog.h"
#include "UI/RecordDetail/RetranscribeSheetContent.h"
#include "UI/Settings/HotkeyRecorderView.h"
#include "UI/Usage/UsageStandaloneSheet.h"
#include "UI/Usage/UsageView.h"
#include "UI/VoiceCommands/PresetEditorSheet.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <cmath>
#include <functional>
#include <memory>

namespace {

// Buttons side by side whose visible shapes are not centred on one line: each
// pair reads "first | second: centres y and y". A brand button's shape lies
// inside the room it keeps for its shadow.
QStringList misalignedButtonRows(QWidget* window)
{
    // Rectangles are kept in the window's coordinates, so buttons with different parents can be
    // compared. The name only serves the failure message.
    struct Shape {
        QString name;
        QRectF rect;
    };
    std::vector<Shape> shapes;
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
        // isVisibleTo also holds for a button whose window is not on screen, and leaves out hidden
        // buttons, whose geometry means nothing. Check boxes and other buttons that are neither of
        // these two types are skipped.
        if (!button->isVisibleTo(window)
            || !(qobject_cast<DSButtonBase*>(button) || qobject_cast<QPushButton*>(button)))
            continue;
        auto* brand = qobject_cast<DSBrandButton*>(button);
        const QRectF local = brand ? brand->shapeRect() : QRectF(button->rect());
        shapes.push_back({button->text(), local.translated(button->mapTo(window, QPoint(0, 0)))});
    }
    QStringList out;
    for (size_t i = 0; i < shapes.size(); ++i) {
        // Starting at i + 1 reports each pair once and never compares a button with itself.
        for (size_t j = i + 1; j < shapes.size(); ++j) {
            const QRectF& a = shapes[i].rect;
            const QRectF& b = shapes[j].rect;
            // Two buttons share a row when their vertical spans overlap. Spans 10 to 42 and 14 to
            // 42 overlap, and their centres, 26 and 28, are 2 apart, so the pair is reported.
            // Spans 10 to 42 and 42 to 74 only touch, so they count as stacked. QRectF makes this
            // exact, since its bottom is top plus height.
            const bool sameRow = a.top() < b.bottom() && b.top() < a.bottom();
            const bool sideBySide = a.right() <= b.left() || b.right() <= a.left();
            // Up to one pixel is allowed, because layouts place widgets on whole pixels: heights
            // 32 and 31 from the same top have centres half a pixel apart.
            if (sameRow && sideBySide && std::abs(a.center().y() - b.center().y()) > 1.0)
                out << QStringLiteral("%1 | %2: centres %3 and %4")
                           .arg(shapes[i].name, shapes[j].name)
                           .arg(a.center().y())
                           .arg(b.center().y());
        }
    }
    return out;
}

// A tag with a fixed name and kind, so the tag surfaces can be filled without a service behind
// them.
class NamedTag : public TagItem {
public:
    NamedTag(QString name, bool automatic)
        : m_name(std::move(name))
        , m_automatic(automatic)
    {
    }
    QString name() const override { return m_name; }
    bool isAutoTag() const override { return m_automatic; }

private:
    QString m_name;
    bool m_automatic;
};

// One row of the test's table. The name goes into the failure trace and the picture's file name,
// so two rows must not share one, or the later picture replaces the earlier. build runs anew for
// each language and appearance.
struct Surface {
    const char* name;
    // Builds the window (shown by the test), in the current language and appearance.
    std::function<QWidget*()> build;
    // What the user then does in the shown window, if anything.
    std::function<void(QWidget*)> afterShown = {};
};

// Sets up the tags, fonts and appearance that the surfaces draw with, and holds the owner of a
// window that cannot live alone.
class DialogWordsTest : public RecordDetailFixture {
protected:
    void SetUp() override
    {
        RecordDetailFixture::SetUp();
        FontRegistry::registerInterFonts();
        // Without animations a surface is measured and drawn in its final state, not halfway
        // through a transition. The switch outlasts the test, so TearDown turns it on again.
        DSAnimatedValue::setAnimationsEnabled(false);
        const QList<std::shared_ptr<TagItem>> names {std::make_shared<NamedTag>(QStringLiteral("Design"), false),
            std::make_shared<NamedTag>(QStringLiteral("Slack"), true)};
        // The fixture's own manager, which the manage-tags surfaces are given, and the shared one
        // get the same tags, one ordinary and one automatic.
        tags.setAllTags(names);
        TagManager::shared().setAllTags(names);
    }
    void TearDown() override
    {
        // After a failed ASSERT the owner may still hold a page or sheet, so it goes before the
        // tags are emptied and the base fixture is torn down.
        owner.reset();
        TagManager::shared().setAllTags({});
        // An empty value lifts the appearance that the loop forced last, so it does not carry over
        // to later tests.
        Appearance::shared().setApplicationAppearance(std::nullopt);
        DSAnimatedValue::setAnimationsEnabled(true);
        RecordDetailFixture::TearDown();
    }
    // A record page with an unsaved edit, shown, which owns what it opens.
    RecordDetailView* pageWithAnEdit()
    {
        // The plain pointer is taken before the page moves into owner, because page is empty
        // afterwards. It stays valid until owner is reset, at the end of the loop's pass.
        auto page = openPage(makeRecord(QStringLiteral("Original")));
        page->show();
        page->setEditedText(QStringLiteral("Changed"));
        RecordDetailView* shown = page.get();
        owner = std::move(page);
        return shown;
    }

    // Declared before owner and therefore destroyed after it: a sheet held there was built with
    // this manager.
    TagManager tags;
    // What a surface's window needs alive besides itself.
    std::unique_ptr<QWidget> owner;
};
} // namespace

TEST_F(DialogWordsTest, NoTextIsCutInAnyPopoverSheetOrDialogInAnyLanguage)
{
    // Looks the key up when called. The table is built once, before the first setLocale, so a row
    // must call this inside build; a text translated outside it would stay in one language
    // throughout.
    const auto t = [](const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); };
    const Surface surfaces[] = {
        {"hotkey-popover", [&] { return new HotkeyPopover(t("settings.holdHotkey"), {}); }},
        {"hotkey-popover-idle-field",
            [&] {
                // Left with Tab: the field shows its prompt.
                auto* popover = new HotkeyPopover(t("settings.toggleHotkey"), {});
                popover->recorder()->setRecording(false);
                return popover;
            }},
        {"hotkey-popover-refused", [&] { return new HotkeyPopover(t("settings.toggleHotkey"), {}); },
            [](QWidget* popover) {
                // The longest reason: the sentence wraps under the field, the buttons below it.
                emit static_cast<HotkeyPopover*>(popover)->recorder()->engine().refused(
                    HotkeyRecorderEngine::Refusal::loneModifier);
            }},
        {"retranscribe-sheet",
            [] {
                // Another language than the primary one: the check box shows.
                return new RetranscribeSheetContent(
                    QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("audio"), {}, {});
            }},
        {"retranscribe-sheet-check-box-appears",
            [] {
                // Both languages are the same at first, so the check box is absent. It comes only
                // after the window is shown, which tests that a window already laid out makes room
                // for it.
                return new RetranscribeSheetContent(
                    QStringLiteral("en"), QStringLiteral("en"), QStringLiteral("audio"), {}, {});
            },
            [](QWidget* sheet) {
                // The cast holds because the window passed in is the one this row's build
                // returned.
                static_cast<RetranscribeSheetContent*>(sheet)->setSelectedLanguage(QStringLiteral("de"));
            }},
        {"language-picker-sheet", [] { return new LanguagePickerSheet(QStringLiteral("fr"), {}); }},
        {"consent-sync", [] { return ConsentSheets::sync({}, {}, nullptr); }},
        {"consent-enhanced", [] { return ConsentSheets::enhanced(true, {}, {}, nullptr); }},
        {"consent-enhanced-disable", [] { return ConsentSheets::enhanced(false, {}, {}, nullptr); }},
        {"consent-enhanced-info", [] { return ConsentSheets::enhancedInfo({}, nullptr); }},
        {"update-available",
            [] {
                return new UpdateResultDialog({UpdateCheckResult::Outcome::updateAvailable, QStringLiteral("2.1.0"),
                    QUrl(QStringLiteral("https://example.org/download"))});
            }},
        {"update-failed",
            [] {
                return new UpdateResultDialog({UpdateCheckResult::Outcome::failed, {}, {}});
            }},
        {"preset-editor-new", [] { return new PresetEditorSheet(std::nullopt, {}, {}); }},
        {"preset-editor-edit",
            [] {
                // A filled preset here and an empty one in the row above cover both ways of
                // opening the sheet.
                CommandPreset preset;
                preset.id = QStringLiteral("p1");
                preset.name = QStringLiteral("Summary");
                preset.triggerPhrase = QStringLiteral("summarise");
                preset.prompt = QStringLiteral("Summarise the text.");
                return new PresetEditorSheet(preset, {}, {});
            }},
        {"manage-tags-sheet", [this] { return new ManageTagsSheet(tags); }},
        {"manage-tags-delete",
            [this]() -> QWidget* {
                // The window under test is the confirmation, not the sheet. The sheet moves into
                // owner so that it outlives this function.
                auto sheet = std::make_unique<ManageTagsSheet>(tags);
                // front() needs a tag to be there; SetUp provides two.
                sheet->requestDelete(tags.allTags().front());
                QWidget* confirm = sheet->openConfirmation();
                owner = std::move(sheet);
                return confirm;
            }},
        {"destructive-confirmation",
            [&] {
                QMessageBox* box = dsDestructiveConfirmation(nullptr, t("history.deleteConfirm.title"),
                    t("history.deleteConfirm.message"), t("common.cancel"), t("common.delete"))
                                       .box;
                // The box is freed by the loop's delete alone, not by being closed.
                box->setAttribute(Qt::WA_DeleteOnClose, false);
                return box;
            }},
        {"ai-prompt-sheet", [this] { return new AIPromptSheet(makeRecord(QStringLiteral("first words")), {}); }},
        {"unsaved-changes-quit",
            [this]() -> QWidget* {
                // The unsaved edit is what makes leaving ask. The alert is looked up by its object
                // name once events have run; were it not there, the null result would stop the
                // test at ASSERT_TRUE(window).
                RecordDetailView* page = pageWithAnEdit();
                page->confirmLeave([] {}, PageLeaveGuard::Road::quitting);
                spin();
                return page->findChild<QMessageBox*>(QStringLiteral("unsavedAlert"));
            }},
        {"tag-picker",
            [this]() -> QWidget* {
                RecordDetailView* page = pageWithAnEdit();
                page->openTagPicker();
                spin();
                return page->findChild<QWidget*>(QStringLiteral("tagPickerPopover"));
            }},
        {"usage-range-popover",
            [this]() -> QWidget* {
                // The popover comes from a view that must outlive it, so the view goes into owner
                // after the popover's pointer has been read from it.
                auto view = std::make_unique<UsageView>(context(), nullptr, nullptr);
                view->resize(900, 700);
                view->show();
                view->showCustomDatePopover();
                QWidget* popover = view->customDatePopover();
                owner = std::move(view);
                return popover;
            }},
        {"usage-sheet", [this] { return new UsageStandaloneSheet(context(), nullptr, nullptr); }},
    };

    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const LocalizationManager::LocaleInfo& locale : LocalizationManager::supportedLocales()) {
        // The language is set before any surface is built, since the texts are looked up during
        // the build.
        LocalizationManager::shared().setLocale(locale.id);
        for (const Surface& surface : surfaces) {
            for (const bool dark : {false, true}) {
                // Adds surface, language and appearance to each failure in this pass, which the
                // checks' own messages lack.
                SCOPED_TRACE(QStringLiteral("%1, %2, %3")
                                 .arg(QString::fromLatin1(surface.name), locale.id,
                                     dark ? QStringLiteral("dark") : QStringLiteral("light"))
                                 .toStdString());
                // Set before the build, so that colours read in a constructor already belong to
                // this appearance.
                Appearance::shared().setApplicationAppearance(dark ? AppearanceName::darkAqua : AppearanceName::aqua);
                // The QPointer turns null if the window is deleted by something else, which keeps
                // the delete at the end from freeing it twice.
                QPointer<QWidget> window(surface.build());
                ASSERT_TRUE(window);
                window->show();
                // Lets pending events run before anything is measured. The second spin does the
                // same for the changes that afterShown makes.
                spin();
                if (surface.afterShown) {
                    surface.afterShown(window);
                    spin();
                }
                const QStringList cut = TextRoom::cutTexts(window);
                // EXPECT lets the run go on, so one run lists the faults of all surfaces and still
                // saves the picture of a failing one.
                EXPECT_TRUE(cut.isEmpty()) << cut.join(QLatin1Char('\n')).toStdString();
                const QStringList misaligned = misalignedButtonRows(window);
                EXPECT_TRUE(misaligned.isEmpty()) << misaligned.join(QLatin1Char('\n')).toStdString();
                const QString path = QStringLiteral("%1/dialog-words-%2-%3-%4.png")
                                         .arg(folder, QString::fromLatin1(surface.name), locale.id,
                                             dark ? QStringLiteral("dark") : QStringLiteral("light"));
                EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
                // Its own, unless something owns it.
                if (window && !window->parent() && window != owner.get())
                    delete window.data();
                // Comes after the delete above, whose test compares with owner. Resetting it frees
                // a page or view together with the windows it owns, and the spin clears pending
                // events before the next pass.
                owner.reset();
                spin();
            }
        }
    }
}
