// The main window with real record pages, driven as a user does: every road
// that takes a record page away asks about its unsaved edit and does what the
// answer says; and the keyboard alone reaches the records, the record page,
// the search field, the tag picker and the filter row.
#include "MainWindowTestSupport.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Localization/LocalizationManager.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/MainWindow/GlobalSearchOverlay.h"
#include "UI/MainWindow/HistoryControls.h"
#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/SidebarTagsSection.h"
#include "UI/MainWindow/TranscriptionCard.h"
#include "UI/RecordDetail/RecordDetailView.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QVBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QWheelEvent>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

QString tr(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// Collects what Qt says about the Tab order while it lives (it says it as a
// warning and goes on).
class TabOrderWarnings {
public:
    TabOrderWarnings()
    {
        seen().clear();
        previous() = qInstallMessageHandler(&TabOrderWarnings::handle);
    }
    ~TabOrderWarnings() { qInstallMessageHandler(previous()); }
    static QStringList& seen()
    {
        static QStringList messages;
        return messages;
    }

private:
    static QtMessageHandler& previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (message.contains(QLatin1String("setTabOrder")))
            seen() << message;
        if (previous())
            previous()(type, context, message);
    }
};

} // namespace

class MainWindowKeyboardTest : public MainWindowFixture {
public:
    // The tables' steps take the fixture as an argument.
    using MainWindowFixture::find;
    using MainWindowFixture::window;

    // The window with the application's record pages over the fixture's store.
    MainWindowView& openWithPages()
    {
        MainWindowView::Factories factories;
        factories.recordPage = [this](const QUuid& id, std::function<void()> onBack, QWidget* parent) -> QWidget* {
            auto* page = new RecordDetailView(id, context(), parent);
            page->setShowsBackButton(true);
            QObject::connect(page, &RecordDetailView::backRequested, page, [onBack] { onBack(); });
            QObject::connect(page, &RecordDetailView::recordDeleted, page, [onBack] { onBack(); });
            return page;
        };
        return open(std::move(factories));
    }
    RecordDetailView* page() const { return qobject_cast<RecordDetailView*>(window->recordPage()); }
    QMessageBox* alert() const
    {
        return page() ? page()->findChild<QMessageBox*>(QStringLiteral("unsavedAlert")) : nullptr;
    }
    static void answer(QMessageBox* box, const QString& text)
    {
        ASSERT_TRUE(box);
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == text) {
                button->click();
                settle();
                return;
            }
        }
        FAIL() << "no button " << text.toStdString();
    }
    // A key pressed where the keyboard focus is, as the window system delivers it.
    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget* target = QApplication::focusWidget();
        ASSERT_TRUE(target) << "nothing has the keyboard focus";
        QTest::keyClick(target, key, modifiers);
        settle();
    }
    static void type(const QString& text)
    {
        QWidget* target = QApplication::focusWidget();
        ASSERT_TRUE(target) << "nothing has the keyboard focus";
        QTest::keyClicks(target, text);
        settle();
    }
    static bool holdsFocus(const QWidget* widget)
    {
        QWidget* focus = QApplication::focusWidget();
        return widget && focus && (focus == widget || widget->isAncestorOf(focus));
    }
    TranscriptionCard* cardOf(const std::shared_ptr<TranscriptionRecord>& record) const
    {
        for (auto* card : window->historyView()->recordsList()->builtCards()) {
            if (card->record() == record)
                return card;
        }
        return nullptr;
    }
    TranscriptionCard* focusedCard() const
    {
        for (auto* card : window->historyView()->recordsList()->builtCards()) {
            if (holdsFocus(card))
                return card;
        }
        return nullptr;
    }
    // The window in light and dark, under the build folder, for a person to look at.
    void render(const QString& name) { render(window.get(), QStringLiteral("main-window-keyboard-") + name); }
    static void render(QWidget* widget, const QString& name)
    {
        for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
            Appearance::shared().setApplicationAppearance(appearance);
            settle();
            const QString path = QStringLiteral("%1/%2-%3.png")
                                     .arg(galleryFolder(), name,
                                         Appearance::isDark(appearance) ? QStringLiteral("dark")
                                                                        : QStringLiteral("light"));
            EXPECT_TRUE(widget->grab().toImage().save(path)) << path.toStdString();
        }
        Appearance::shared().setApplicationAppearance(std::nullopt);
        settle();
    }
    // Whether a widget is drawn whole inside the visible part of every ancestor.
    static bool shownWhole(QWidget* widget)
    {
        if (!widget || !widget->isVisible())
            return false;
        const QRect own(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
        for (QWidget* up = widget->parentWidget(); up; up = up->parentWidget()) {
            const QRect area(up->mapTo(widget->window(), QPoint(0, 0)), up->size());
            if (!area.contains(own))
                return false;
        }
        return true;
    }
};

// Each road away from a page with an unsaved edit raises the question; Save
// stores the edit and goes, Discard drops it and goes, Cancel stays with the
// edit. Without an edit the road goes at once.
TEST_F(MainWindowKeyboardTest, EveryRoadAwayFromARecordPageAsksAboutItsUnsavedEdit)
{
    auto note = add(QStringLiteral("stored text"), now().addSecs(-60));
    note->setTagNames({QStringLiteral("work")});
    auto other = add(QStringLiteral("another note"), now().addSecs(-120));
    context().save();

    struct Road {
        const char* name;
        std::function<void(MainWindowKeyboardTest&)> take;
        // Where the road leads once taken.
        std::function<bool(MainWindowKeyboardTest&)> arrived;
    };
    const auto onList
        = [](MainWindowKeyboardTest& f) { return !f.window->recordPage() && !f.window->selectedRecord(); };
    const std::vector<Road> roads {
        {"the back button",
            [](MainWindowKeyboardTest& f) {
                click(f.page()->findChild<QAbstractButton*>(QStringLiteral("backButton")));
            },
            onList},
        {"Escape", [](MainWindowKeyboardTest&) { press(Qt::Key_Escape); }, onList},
        {"a sidebar section",
            [](MainWindowKeyboardTest& f) { click(f.find(QStringLiteral("mainWindow.sidebar.notesItem"))); },
            [](MainWindowKeyboardTest& f) {
                return !f.window->recordPage() && f.window->selectedSection().kind == NavigationSection::Kind::notes;
            }},
        {"a sidebar tag", [](MainWindowKeyboardTest& f) { click(f.window->tagsSection()->rows().value(0)); },
            [](MainWindowKeyboardTest& f) {
                return !f.window->recordPage()
                    && f.window->selectedSection() == NavigationSection::tag(QStringLiteral("work"));
            }},
        {"another record", [other](MainWindowKeyboardTest& f) { f.window->openRecord(other); },
            [other](MainWindowKeyboardTest& f) {
                return f.window->selectedRecord() == other && f.page() && f.page()->recordId() == other->id();
            }},
        {"the window closing",
            [](MainWindowKeyboardTest& f) {
                // Delivered as the window manager's close is (a spontaneous close).
                QCloseEvent close;
                QCoreApplication::sendEvent(f.window->windowHandle(), &close);
                settle();
            },
            [](MainWindowKeyboardTest& f) { return !f.window->isVisible(); }},
    };
    enum class Edit { none, save, discard, cancel };
    for (const Road& road : roads) {
        for (Edit edit : {Edit::none, Edit::save, Edit::discard, Edit::cancel}) {
            SCOPED_TRACE(std::string(road.name) + " / answer " + std::to_string(int(edit)));
            note->setText(QStringLiteral("stored text"));
            context().save();
            openWithPages();
            window->openRecord(note);
            settle();
            ASSERT_TRUE(page());
            page()->refreshNow();
            auto* editor = page()->findChild<QPlainTextEdit*>(QStringLiteral("mainEditor"));
            ASSERT_TRUE(editor);
            if (edit != Edit::none) {
                editor->setFocus();
                editor->moveCursor(QTextCursor::End);
                QTest::keyClicks(editor, QStringLiteral(" and more"));
                settle();
                ASSERT_TRUE(page()->hasUnsavedEdits());
                // Escape first undoes an edit; the road under test is the second press.
                if (std::string(road.name) == "Escape")
                    page()->setFocus();
            } else {
                page()->setFocus();
            }
            QPointer<RecordDetailView> before = page();

            road.take(*this);
            if (edit == Edit::none) {
                EXPECT_FALSE(alert());
                EXPECT_TRUE(road.arrived(*this));
                EXPECT_EQ(note->text(), QStringLiteral("stored text"));
                continue;
            }
            if (std::string(road.name) == "Escape") {
                // The first Escape took the edit back; the page stays.
                EXPECT_EQ(page(), before.data());
                EXPECT_FALSE(page()->hasUnsavedEdits());
                continue;
            }
            ASSERT_TRUE(alert()) << "the road asks first";
            EXPECT_EQ(page(), before.data()) << "nothing left while the question shows";
            EXPECT_EQ(alert()->defaultButton()->text(), tr("common.save"));
            switch (edit) {
            case Edit::save:
                answer(alert(), tr("common.save"));
                EXPECT_TRUE(road.arrived(*this));
                EXPECT_EQ(note->text(), QStringLiteral("stored text and more"));
                break;
            case Edit::discard:
                answer(alert(), tr("detail.unsavedChanges.discard"));
                EXPECT_TRUE(road.arrived(*this));
                EXPECT_EQ(note->text(), QStringLiteral("stored text"));
                break;
            case Edit::cancel:
                answer(alert(), tr("common.cancel"));
                EXPECT_FALSE(road.arrived(*this));
                EXPECT_EQ(page(), before.data());
                EXPECT_TRUE(window->isVisible());
                EXPECT_EQ(page()->editedText(), QStringLiteral("stored text and more"));
                EXPECT_EQ(note->text(), QStringLiteral("stored text"));
                break;
            case Edit::none: break;
            }
        }
    }
    // A record deleted elsewhere closes its page without a question.
    openWithPages();
    window->openRecord(note);
    settle();
    page()->setEditedText(QStringLiteral("an edit"));
    context().remove(note);
    context().save();
    settle();
    EXPECT_FALSE(window->recordPage());
}

// A sign-in while a guest's record page is open, with an unsaved edit: the
// record leaves the account's view, so its page closes as on a deletion, and
// the edit is saved (nobody is asked, as on the program's other own closes).
// A record without owner stays in view, and its page stays with its edit.
TEST_F(MainWindowKeyboardTest, ASignInClosesTheRecordPageOfAnotherAccountKeepingItsEdit)
{
    const AuthUser guest {QStringLiteral("guest-1"), std::nullopt, std::nullopt, true};
    const AuthUser signedIn {QStringLiteral("member-1"), QStringLiteral("member@example.org"), std::nullopt, false};
    struct Case {
        const char* name;
        QString owner;
        bool staysOpen;
    };
    const std::vector<Case> cases {
        {"the guest's record", guest.id, false},
        {"a record without owner", QString(QLatin1String("")), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        account.setUser(guest);
        auto record = add(QStringLiteral("stored text"), now().addSecs(-60), c.owner);
        context().save();
        openWithPages();
        window->openRecord(record);
        settle();
        ASSERT_TRUE(page());
        auto* editor = page()->findChild<QPlainTextEdit*>(QStringLiteral("mainEditor"));
        ASSERT_TRUE(editor);
        editor->setFocus();
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, QStringLiteral(" and more"));
        settle();
        ASSERT_TRUE(page()->hasUnsavedEdits());

        account.setUser(signedIn);
        settle();
        EXPECT_FALSE(alert()) << "nobody is asked";
        if (c.staysOpen) {
            ASSERT_TRUE(page());
            EXPECT_EQ(window->selectedRecord(), record);
            EXPECT_EQ(page()->editedText(), QStringLiteral("stored text and more"));
            EXPECT_EQ(record->text(), QStringLiteral("stored text"));
        } else {
            EXPECT_FALSE(window->recordPage()) << "the page closed";
            EXPECT_FALSE(window->selectedRecord());
            EXPECT_EQ(record->text(), QStringLiteral("stored text and more")) << "the edit was saved";
            EXPECT_FALSE(cardOf(record)) << "the list shows no record of the guest";
        }
        window.reset();
        context().remove(record);
        context().save();
        settle();
    }
}

// A change of interface language while a record page holds an unsaved edit:
// the page stays, in the new language, on its tab, scrolled where it was,
// with the edit and the keyboard in the editor; Save then stores the edit.
TEST_F(MainWindowKeyboardTest, ALanguageChangeKeepsTheOpenRecordPageWithItsEdit)
{
    QStringList lines;
    for (int i = 0; i < 80; ++i)
        lines << QStringLiteral("polished line %1").arg(i);
    const QString polished = lines.join(QLatin1Char('\n'));
    auto note = add(QStringLiteral("stored text"), now().addSecs(-60));
    note->saveVersions({{QStringLiteral("Main"), QStringLiteral("stored text"), {}, {}, {}},
        {QStringLiteral("v1: Polish"), polished, QStringLiteral("Polish it"), {}, {}}});
    context().save();
    struct EnglishAgain {
        ~EnglishAgain() { LocalizationManager::shared().setLocale(QStringLiteral("en")); }
    } englishAgain;
    LocalizationManager::shared().setLocale(QStringLiteral("en"));

    openWithPages();
    window->openRecord(note);
    settle();
    ASSERT_TRUE(page());
    page()->switchToVersion(1);
    page()->refreshNow();
    settle();
    auto* editor = page()->findChild<QPlainTextEdit*>(QStringLiteral("versionEditor"));
    ASSERT_TRUE(editor);
    editor->setFocus();
    editor->moveCursor(QTextCursor::End);
    type(QStringLiteral(" and more"));
    editor->verticalScrollBar()->setValue(editor->verticalScrollBar()->maximum() / 2);
    const int scrolled = editor->verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    QPointer<RecordDetailView> before = page();

    LocalizationManager::shared().setLocale(QStringLiteral("de"));
    settle();
    page()->refreshNow();
    settle();
    ASSERT_EQ(page(), before.data()) << "the open page is not built anew from the store";
    EXPECT_EQ(window->selectedRecord(), note);
    EXPECT_EQ(page()->selectedVersionIndex(), 1);
    EXPECT_EQ(page()->editedVersionText(), polished + QStringLiteral(" and more"));
    EXPECT_TRUE(page()->hasUnsavedEdits());
    editor = page()->findChild<QPlainTextEdit*>(QStringLiteral("versionEditor"));
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->toPlainText(), polished + QStringLiteral(" and more"));
    EXPECT_EQ(editor->verticalScrollBar()->value(), scrolled);
    EXPECT_TRUE(holdsFocus(editor));
    // Everything speaks the new language, the page and what is around it.
    auto* save = page()->findChild<QAbstractButton*>(QStringLiteral("saveButton"));
    ASSERT_TRUE(save);
    EXPECT_EQ(save->text(), tr("common.save"));
    EXPECT_EQ(tr("common.save"), QStringLiteral("Speichern"));
    auto* notes = find<QAbstractButton>(QStringLiteral("mainWindow.sidebar.notesItem"));
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->text(), tr("history.notes"));
    ASSERT_TRUE(window->historyView());
    EXPECT_FALSE(window->historyView()->isVisible()) << "the list stays under the page";
    render(QStringLiteral("language-change-edit"));

    // The pictures were drawn in both appearances: the edit is still there.
    save = page()->findChild<QAbstractButton*>(QStringLiteral("saveButton"));
    ASSERT_TRUE(save);
    EXPECT_EQ(page()->editedVersionText(), polished + QStringLiteral(" and more"));
    click(save);
    EXPECT_FALSE(page()->hasUnsavedEdits());
    ASSERT_EQ(note->persistedVersions().size(), 2u);
    EXPECT_EQ(note->persistedVersions()[1].text, polished + QStringLiteral(" and more"));
    EXPECT_EQ(note->text(), QStringLiteral("stored text"));
}

// The main window and a record page driven with the keyboard alone.
TEST_F(MainWindowKeyboardTest, TheKeyboardReachesRecordsTheirPagesSearchAndFilters)
{
    std::vector<std::shared_ptr<TranscriptionRecord>> records;
    for (int i = 0; i < 30; ++i)
        records.push_back(add(QStringLiteral("record number %1").arg(i), now().addSecs(-60 * (i + 1))));
    const QStringList tagNames {QStringLiteral("a rather long tag name one"),
        QStringLiteral("a rather long tag name two"), QStringLiteral("a rather long tag name three"),
        QStringLiteral("a rather long tag name four"), QStringLiteral("a rather long tag name five"),
        QStringLiteral("a rather long tag name six")};
    records[0]->setTagNames(tagNames);
    records[0]->setSourceApp(QStringLiteral("Text Editor"));
    context().save();

    struct Case {
        const char* name;
        std::function<void(MainWindowKeyboardTest&)> run;
    };
    const std::vector<Case> cases {
        {"Return and Space on a focused card open its record",
            [&](MainWindowKeyboardTest& f) {
                TranscriptionCard* card = f.cardOf(records[1]);
                ASSERT_TRUE(card);
                EXPECT_TRUE(card->focusPolicy() & Qt::TabFocus);
                card->setFocus(Qt::TabFocusReason);
                press(Qt::Key_Return);
                EXPECT_EQ(f.window->selectedRecord(), records[1]);
                ASSERT_TRUE(f.page());
                EXPECT_TRUE(holdsFocus(f.page())) << "keys go to the page that opened";
                f.window->closeRecord();
                settle();
                f.cardOf(records[2])->setFocus(Qt::TabFocusReason);
                press(Qt::Key_Space);
                EXPECT_EQ(f.window->selectedRecord(), records[2]);
            }},
        {"the arrow keys move between cards, into those not yet built",
            [&](MainWindowKeyboardTest& f) {
                HistoryRecordsList* list = f.window->historyView()->recordsList();
                f.cardOf(records[0])->setFocus(Qt::TabFocusReason);
                press(Qt::Key_Down);
                EXPECT_EQ(f.focusedCard(), f.cardOf(records[1]));
                f.render(QStringLiteral("card-focus"));
                press(Qt::Key_Up);
                EXPECT_EQ(f.focusedCard(), f.cardOf(records[0]));
                for (int i = 0; i < 25; ++i)
                    press(Qt::Key_Down);
                ASSERT_TRUE(f.focusedCard());
                EXPECT_EQ(f.focusedCard()->record(), records[25]);
                EXPECT_GT(list->verticalScrollBar()->value(), 0) << "the list follows the focus";
                const QRect shown(f.focusedCard()->mapTo(list->viewport(), QPoint(0, 0)), f.focusedCard()->size());
                EXPECT_TRUE(list->viewport()->rect().contains(shown));
            }},
        {"Tab shows a card's hover-only buttons while the focus is on the card or one of them",
            [&](MainWindowKeyboardTest& f) {
                TranscriptionCard* card = f.cardOf(records[0]);
                ASSERT_TRUE(card);
                ASSERT_FALSE(records[0]->isFavorite());
                EXPECT_FALSE(card->showsActions());
                // From the window's first focus, Tab by Tab into the first card and through its buttons.
                QTest::keyClick(
                    QApplication::focusWidget() ? QApplication::focusWidget() : f.window.get(), Qt::Key_Tab);
                settle();
                QStringList reached;
                for (int i = 0; i < 80 && !(holdsFocus(card) && reached.contains("history.card.delete")); ++i) {
                    QWidget* focus = QApplication::focusWidget();
                    ASSERT_TRUE(focus);
                    if (holdsFocus(card)) {
                        EXPECT_TRUE(card->showsActions()) << focus->objectName().toStdString();
                        for (const char* name : {"history.card.star", "history.card.copy", "history.card.delete"}) {
                            auto* button = card->findChild<CardActionButton*>(QString::fromLatin1(name));
                            ASSERT_TRUE(button);
                            EXPECT_EQ(button->opacity(), 1)
                                << name << " with the focus on " << focus->objectName().toStdString();
                        }
                        reached << focus->objectName();
                        if (focus->objectName() == QLatin1String("history.card.copy"))
                            f.render(QStringLiteral("card-buttons"));
                        if (focus->objectName() == QLatin1String("history.card.delete"))
                            break;
                    }
                    press(Qt::Key_Tab);
                }
                EXPECT_TRUE(reached.contains(QStringLiteral("history.card.star"))) << reached.join(", ").toStdString();
                EXPECT_TRUE(reached.contains(QStringLiteral("history.card.copy"))) << reached.join(", ").toStdString();
                EXPECT_TRUE(reached.contains(QStringLiteral("history.card.delete")))
                    << reached.join(", ").toStdString();
                // On to the next card: the first one's buttons go again.
                for (int i = 0; i < 10 && holdsFocus(card); ++i)
                    press(Qt::Key_Tab);
                EXPECT_FALSE(holdsFocus(card));
                EXPECT_FALSE(card->showsActions());
                EXPECT_EQ(card->findChild<CardActionButton*>(QStringLiteral("history.card.copy"))->opacity(), 0);
                EXPECT_EQ(card->findChild<CardActionButton*>(QStringLiteral("history.card.star"))->opacity(), 0);
            }},
        {"Tab leaves the editor and types no tab; Escape leads back to the card",
            [&](MainWindowKeyboardTest& f) {
                f.cardOf(records[3])->setFocus(Qt::TabFocusReason);
                press(Qt::Key_Return);
                ASSERT_TRUE(f.page());
                f.page()->refreshNow();
                auto* editor = f.page()->findChild<QPlainTextEdit*>(QStringLiteral("mainEditor"));
                ASSERT_TRUE(editor);
                editor->setFocus(Qt::TabFocusReason);
                press(Qt::Key_Tab);
                EXPECT_FALSE(editor->hasFocus());
                EXPECT_EQ(editor->toPlainText(), records[3]->text());
                editor->setFocus(Qt::TabFocusReason);
                press(Qt::Key_Backtab, Qt::ShiftModifier);
                EXPECT_FALSE(editor->hasFocus());
                EXPECT_FALSE(f.page()->hasUnsavedEdits());
                f.render(QStringLiteral("record-page"));
                // With an edit, Escape takes it back; then it goes back to the list.
                editor = f.page()->findChild<QPlainTextEdit*>(QStringLiteral("mainEditor"));
                ASSERT_TRUE(editor);
                editor->setFocus(Qt::TabFocusReason);
                type(QStringLiteral("x"));
                EXPECT_TRUE(f.page()->hasUnsavedEdits());
                press(Qt::Key_Escape);
                EXPECT_FALSE(f.page()->hasUnsavedEdits());
                EXPECT_TRUE(f.page());
                press(Qt::Key_Escape);
                EXPECT_FALSE(f.window->recordPage());
                EXPECT_EQ(f.focusedCard(), f.cardOf(records[3]));
            }},
        {"the search field takes the cursor, Escape closes it and gives focus back",
            [&](MainWindowKeyboardTest& f) {
                HistoryView* history = f.window->historyView();
                auto* magnifier = f.find<QAbstractButton>(QStringLiteral("history.searchButton"));
                ASSERT_TRUE(magnifier);
                click(magnifier);
                EXPECT_TRUE(history->isSearchExpanded());
                EXPECT_TRUE(history->searchField()->hasFocus());
                type(QStringLiteral("number 7"));
                EXPECT_EQ(history->state().searchText, QStringLiteral("number 7"));
                f.render(QStringLiteral("search"));
                // Focus elsewhere: the magnifier brings it back to the open field.
                f.cardOf(records[7])->setFocus(Qt::TabFocusReason);
                click(magnifier);
                EXPECT_TRUE(history->searchField()->hasFocus());
                press(Qt::Key_Escape);
                EXPECT_FALSE(history->isSearchExpanded());
                EXPECT_TRUE(history->state().searchText.isEmpty());
                EXPECT_TRUE(magnifier->hasFocus());
            }},
        {"the tag picker's field takes the cursor",
            [&](MainWindowKeyboardTest& f) {
                f.window->openRecord(records[4]);
                settle();
                ASSERT_TRUE(f.page());
                f.page()->openTagPicker();
                settle();
                auto* field = f.page()->findChild<QLineEdit*>(QStringLiteral("tagSearchField"));
                ASSERT_TRUE(field);
                EXPECT_TRUE(field->hasFocus());
                type(QStringLiteral("home"));
                EXPECT_EQ(f.page()->tagSearchText(), QStringLiteral("home"));
                press(Qt::Key_Escape);
                EXPECT_FALSE(f.page()->isTagPickerPresented());
                EXPECT_TRUE(f.page()) << "Escape closed the picker, not the page";
            }},
        {"the period and app menus stay whole; only the tag chips scroll",
            [&](MainWindowKeyboardTest& f) {
                f.window->resize(900, 700);
                settle();
                HistoryView* history = f.window->historyView();
                history->applyCustomRange(now().addDays(-40), now());
                settle();
                auto* period = f.find(QStringLiteral("history.periodMenu"));
                auto* apps = f.find(QStringLiteral("history.appMenu"));
                QList<QWidget*> chips;
                for (auto* chip : history->filterBar()->findChildren<QWidget*>(QStringLiteral("history.tagChip")))
                    chips << chip;
                ASSERT_EQ(chips.size(), tagNames.size());
                // The scrolling strip that holds the chips.
                QScrollArea* strip = nullptr;
                for (QWidget* up = chips.last()->parentWidget(); up && !strip; up = up->parentWidget())
                    strip = qobject_cast<QScrollArea*>(up);
                ASSERT_TRUE(strip);
                ASSERT_GT(strip->horizontalScrollBar()->maximum(), 0) << "the chips do not fit: the strip scrolls";
                // The wheel over the chips moves them.
                QWheelEvent wheel(QPointF(10, 10), strip->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                    QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(strip->viewport(), &wheel);
                EXPECT_GT(strip->horizontalScrollBar()->value(), 0);
                strip->horizontalScrollBar()->setValue(0);
                settle();
                EXPECT_TRUE(shownWhole(period));
                // Tab from chip to chip brings each into view; the menus stay whole.
                chips.first()->setFocus(Qt::TabFocusReason);
                for (int i = 0; i < 12 && !chips.last()->hasFocus(); ++i)
                    press(Qt::Key_Tab);
                ASSERT_TRUE(chips.last()->hasFocus());
                // The focus ring goes whole around the chip: the strip leaves it room.
                auto* ring = f.window->findChild<QWidget*>(QStringLiteral("dsFocusIndicator"));
                ASSERT_TRUE(ring && ring->isVisible());
                const int room = qCeil(DSFocusIndicator::outset);
                EXPECT_TRUE(ring->geometry().contains(
                    QRect(chips.last()->mapTo(f.window.get(), QPoint(0, 0)), chips.last()->size())
                        .adjusted(-room, -room, room, room)))
                    << "the ring is cut";
                EXPECT_GT(strip->horizontalScrollBar()->value(), 0);
                EXPECT_TRUE(shownWhole(chips.last()));
                EXPECT_TRUE(shownWhole(period)) << "the period chip is never cut";
                EXPECT_TRUE(shownWhole(apps));
                f.render(QStringLiteral("filter-row"));
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        openWithPages();
        c.run(*this);
        window.reset();
        settle();
    }
}

// From the sidebar's first control Tab goes once round the window in reading
// order, on a record page as on the list: the sidebar's rows, its tags and
// the account, then the page's controls; every stop a control that acts. A
// part built anew after the others (the sidebar's tags, the page) takes its
// own place on the road.
TEST_F(MainWindowKeyboardTest, TabGoesRoundTheWindowInReadingOrderOnEveryPage)
{
    auto note = add(QStringLiteral("a note"), now().addSecs(-60));
    note->setTagNames({QStringLiteral("work"), QStringLiteral("home")});
    add(QStringLiteral("another note"), now().addSecs(-120));
    context().save();

    MainWindowView::Factories factories;
    factories.recordPage = [this](const QUuid& id, std::function<void()> onBack, QWidget* parent) -> QWidget* {
        auto* page = new RecordDetailView(id, context(), parent);
        page->setShowsBackButton(true);
        QObject::connect(page, &RecordDetailView::backRequested, page, [onBack] { onBack(); });
        return page;
    };
    factories.accountMenu = [](bool, auto, auto, QWidget* parent) -> QWidget* {
        auto* account = new QPushButton(QStringLiteral("Guest"), parent);
        account->setObjectName(QStringLiteral("account"));
        // Its menu is a popup window of its own, with controls of its own road.
        auto* menu = new QWidget(account, Qt::Popup);
        menu->setObjectName(QStringLiteral("accountMenu"));
        new QPushButton(QStringLiteral("Settings"), menu);
        new QPushButton(QStringLiteral("Sign out"), menu);
        return account;
    };
    open(std::move(factories));
    // Qt says nothing about the road: every control laid on it is of the window.
    const TabOrderWarnings warnings;

    const auto nameOf = [](const QWidget* w) -> QString {
        if (const auto* row = qobject_cast<const TagRowButton*>(w))
            return QStringLiteral("#") + row->name();
        return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    };
    // A stop that acts: a button, a field, an editor, a card, the list of
    // cards (Down enters them, the page keys scroll), a slider, a choice.
    const auto acts = [](QWidget* w) {
        return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QPlainTextEdit*>(w)
            || qobject_cast<TranscriptionCard*>(w) || qobject_cast<HistoryRecordsList*>(w)
            || qobject_cast<QAbstractSlider*>(w)
            || qobject_cast<QComboBox*>(w) || w->objectName() == QLatin1String("conversation");
    };
    struct Case {
        const char* name;
        std::function<QWidget*(MainWindowKeyboardTest&)> open; // shows the page, returns it
        const char* firstOfPage; // empty: not checked
        const char* lastOfPage;
    };
    const std::vector<Case> cases {
        {"a record page",
            [&](MainWindowKeyboardTest& f) -> QWidget* {
                f.window->openRecord(note);
                settle();
                return f.page();
            },
            "backButton", "deleteButton"},
        {"the list", [](MainWindowKeyboardTest& f) -> QWidget* { return f.window->historyView(); },
            "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* page = c.open(*this);
        ASSERT_TRUE(page);
        // A tag added now: the sidebar's tags are built anew after the page.
        note->setTagNames(note->tagNames() << QStringLiteral("later%1").arg(&c - cases.data()));
        context().save();
        settle();
        QStringList sidebar {"mainWindow.sidebarToggle", "mainWindow.sidebar.historyItem",
            "mainWindow.sidebar.notesItem", "mainWindow.sidebar.meetingsItem", "sidebar.tags.disclosure",
            "sidebar.tags.manage"};
        for (const TagRowButton* row : window->tagsSection()->rows())
            sidebar << QStringLiteral("#") + row->name();
        sidebar << QStringLiteral("account");

        QWidget* start = find(QStringLiteral("mainWindow.sidebarToggle"));
        ASSERT_TRUE(start);
        start->setFocus(Qt::TabFocusReason);
        QStringList road;
        QList<QWidget*> stops;
        for (int i = 0; i < 200; ++i) {
            QWidget* focus = QApplication::focusWidget();
            ASSERT_TRUE(focus) << "nothing has the keys after " << road.join(QStringLiteral(", ")).toStdString();
            if (!stops.isEmpty() && focus == start)
                break;
            stops << focus;
            road << nameOf(focus);
            EXPECT_TRUE(acts(focus)) << "a stop with nothing to act on: " << road.last().toStdString();
            press(Qt::Key_Tab);
        }
        EXPECT_EQ(QApplication::focusWidget(), start) << "Tab goes round the window";
        ASSERT_GT(road.size(), sidebar.size());
        EXPECT_EQ(road.mid(0, sidebar.size()), sidebar) << road.join(QStringLiteral(", ")).toStdString();
        const QStringList pageRoad = road.mid(sidebar.size());
        for (qsizetype i = sidebar.size(); i < stops.size(); ++i)
            EXPECT_TRUE(page->isAncestorOf(stops[i])) << "after the sidebar, the page: " << road[i].toStdString();
        if (*c.firstOfPage) {
            EXPECT_EQ(pageRoad.value(0), QString::fromLatin1(c.firstOfPage)) << pageRoad.join(", ").toStdString();
        }
        if (*c.lastOfPage) {
            EXPECT_EQ(pageRoad.value(pageRoad.size() - 1), QString::fromLatin1(c.lastOfPage));
        }
        if (&c == &cases.front())
            render(QStringLiteral("tab-road-record"));
        EXPECT_TRUE(TabOrderWarnings::seen().isEmpty()) << TabOrderWarnings::seen().join("\n").toStdString();
        if (HasFatalFailure())
            return;
        window->closeRecord();
        settle();
    }
}

// Back from a record page shows the list as it was left: scrolled where it
// was (even with the opened card half under the pinned header), the keys on
// that card.
TEST_F(MainWindowKeyboardTest, BackLeavesTheListWhereItWas)
{
    for (int i = 0; i < 40; ++i)
        add(QStringLiteral("record number %1").arg(i), now().addSecs(-3600 * (i + 1)));
    context().save();
    openWithPages();
    HistoryRecordsList* list = window->historyView()->recordsList();
    QScrollBar* bar = list->verticalScrollBar();
    bar->setValue(bar->maximum() / 3);
    settle();
    // A card whose top the pinned header covers.
    TranscriptionCard* card = nullptr;
    for (TranscriptionCard* built : list->builtCards()) {
        if (!card && built->geometry().bottom() > 60) {
            card = built;
            bar->setValue(bar->value() + built->geometry().top() - 10);
            settle();
        }
    }
    ASSERT_TRUE(card);
    ASSERT_EQ(card->geometry().top(), 10);
    const std::shared_ptr<TranscriptionRecord> record = card->record();
    const int scroll = bar->value();

    card->setFocus(Qt::OtherFocusReason);
    press(Qt::Key_Return);
    ASSERT_TRUE(page());
    EXPECT_TRUE(holdsFocus(page()));
    press(Qt::Key_Escape);
    ASSERT_FALSE(window->recordPage());
    EXPECT_EQ(bar->value(), scroll) << "the list stays where it was";
    ASSERT_TRUE(focusedCard());
    EXPECT_EQ(focusedCard()->record(), record) << "the keys are back on the card";
}

// The tag catalogue is built anew under the keys: a rename started from the
// keyboard puts them in the name field, a rename saved or a tag deleted
// leaves them on a control of the sheet that stands, never on a delete button.
TEST_F(MainWindowKeyboardTest, TheTagCatalogueKeepsTheKeysThroughItsRebuilds)
{
    auto r = add(QStringLiteral("tagged"), now());
    r->setTagNames({QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma")});
    context().save();
    for (const char* name : {"alpha", "beta", "gamma"})
        tags.createTag(QString::fromLatin1(name), false);
    open();
    auto* sheet = qobject_cast<ManageTagsSheet*>(window->tagsSection()->openManageSheet());
    ASSERT_TRUE(sheet);
    settle();
    const auto activate = [](QWidget* w) {
        QApplication::setActiveWindow(w);
        settle();
    };
    activate(sheet);
    const auto keys = [sheet]() -> QWidget* {
        QWidget* focus = QApplication::focusWidget();
        return focus && sheet->isAncestorOf(focus) && focus->isVisible() ? focus : nullptr;
    };

    sheet->row(QStringLiteral("beta"))->findChild<QWidget*>(QStringLiteral("tags.rename"))->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    ASSERT_TRUE(sheet->renameField());
    EXPECT_EQ(keys(), sheet->renameField()) << "the rename starts in the name field";
    QTest::keyClick(sheet->renameField(), Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("delta"));
    press(Qt::Key_Return);
    ASSERT_TRUE(sheet->row(QStringLiteral("delta")));
    ASSERT_TRUE(keys()) << "the keys stay in the sheet";
    EXPECT_EQ(keys()->objectName(), QStringLiteral("tags.rename"));

    QWidget* del = sheet->row(QStringLiteral("gamma"))->findChild<QWidget*>(QStringLiteral("tags.delete"));
    ASSERT_TRUE(del);
    del->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    ASSERT_TRUE(sheet->openConfirmation());
    click(sheet->openConfirmation()->findChild<QPushButton*>(QStringLiteral("delete")));
    EXPECT_FALSE(sheet->row(QStringLiteral("gamma")));
    activate(sheet);
    ASSERT_TRUE(keys()) << "the keys stay in the sheet";
    EXPECT_NE(keys()->objectName(), QStringLiteral("tags.delete")) << "never on a delete button in its place";

    // A tag made elsewhere while a row is renamed (the record page's picker):
    // the field is built anew with what was typed, the cursor or the
    // selection where they were, and the keys in it.
    sheet->row(QStringLiteral("alpha"))->findChild<QWidget*>(QStringLiteral("tags.rename"))->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    ASSERT_TRUE(sheet->renameField());
    QTest::keyClick(sheet->renameField(), Qt::Key_End);
    type(QStringLiteral("-one"));
    QTest::keyClick(sheet->renameField(), Qt::Key_Home);
    QTest::keyClick(sheet->renameField(), Qt::Key_Right);
    tags.createTag(QStringLiteral("aardvark"), false);
    settle();
    ASSERT_TRUE(sheet->row(QStringLiteral("aardvark")));
    ASSERT_TRUE(sheet->renameField());
    EXPECT_EQ(keys(), sheet->renameField());
    EXPECT_EQ(sheet->renameField()->text(), QStringLiteral("alpha-one"));
    EXPECT_EQ(sheet->renameField()->cursorPosition(), 1);
    sheet->renameField()->setSelection(2, 3);
    tags.createTag(QStringLiteral("epsilon"), false);
    settle();
    ASSERT_TRUE(sheet->renameField());
    EXPECT_EQ(keys(), sheet->renameField());
    EXPECT_EQ(sheet->renameField()->selectedText(), QStringLiteral("pha"));
    sheet->close();
    settle();
}

// A rename in the tag catalogue, ended with Return or with Save (or given up
// with Cancel or Escape in its field), whether it keeps the tag's place in the list or moves the tag
// up or down, with the row in view or scrolled out of view meanwhile; then
// the keys move on (Tab, Shift+Tab, Down, Up) or press the row's rename
// button (Space, Return).
// Holds: the list stays where the user had it through the rename, and the
// keys stay on the tag's row (its rename button), wherever its new name puts
// it; the view moves, as little as it can, to show that row only when the
// row was in view before. Escape ends the rename alone: the catalogue stays
// open. Whatever the keys are on next, moved to or pressed,
// is brought into view with its ring (the list moves only when it must), so
// that a rename the keys open again opens in view.
// Marks that do nothing (the "auto" of a tag the system made) take no Tab
// stop: Tab goes from the row's rename and delete buttons to the next row's
// rename button.
TEST_F(MainWindowKeyboardTest, TheTagCatalogueKeepsItsPlaceThroughARename)
{
    // 40 tags, every other one made by the system; "zulu-25" sorts last.
    QStringList names;
    for (int i = 0; i < 39; ++i)
        names << QStringLiteral("mike-%1").arg(i, 2, 10, QLatin1Char('0'));
    names << QStringLiteral("zulu-25");
    auto r = add(QStringLiteral("tagged"), now());
    r->setTagNames(names);
    context().save();
    for (int i = 0; i < names.size(); ++i)
        tags.createTag(names[i], i % 2 == 0);
    open();

    enum class Move { keepsPlace, up, down };
    enum class End { returnKey, save, cancel, escape };
    // What the keys do once the rename has ended.
    struct Then {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const Then thens[] = {
        {"Tab", Qt::Key_Tab, Qt::NoModifier},
        {"Shift+Tab", Qt::Key_Backtab, Qt::ShiftModifier},
        {"Down", Qt::Key_Down, Qt::NoModifier},
        {"Up", Qt::Key_Up, Qt::NoModifier},
        {"Space", Qt::Key_Space, Qt::NoModifier},
        {"Return", Qt::Key_Return, Qt::NoModifier},
    };
    // Each rename and end with the row in view or scrolled out, then each of the keys.
    struct Afterwards {
        bool scrolledOut;
        Then then;
    };
    std::vector<Afterwards> afterwards;
    for (const bool scrolledOut : {false, true}) {
        for (const Then& then : thens)
            afterwards.push_back({scrolledOut, then});
    }
    struct Rename {
        Move move;
        const char* from;
        const char* to;
    };
    const Rename renames[] = {
        {Move::keepsPlace, "mike-20", "mike-20b"},
        {Move::up, "zulu-25", "abacus"},
        {Move::down, "mike-01", "zz-last"},
    };
    for (const Rename& rename : renames) {
        for (const End end : {End::returnKey, End::save, End::cancel, End::escape}) {
            for (const Afterwards& after : afterwards) {
                const bool scrolledOut = after.scrolledOut;
                const Then& then = after.then;
                const QString from = QString::fromLatin1(rename.from);
                const QString typed = QString::fromLatin1(rename.to);
                // Cancel and Escape leave the name, and the row, where they were.
                const bool givenUp = end == End::cancel || end == End::escape;
                const QString to = givenUp ? from : typed;
                const Move move = givenUp ? Move::keepsPlace : rename.move;
                const char* ends[] = {"Return", "Save", "Cancel", "Escape"};
                SCOPED_TRACE(QStringLiteral("%1 -> %2, %3, row %4, then %5")
                                 .arg(from, typed, QString::fromLatin1(ends[int(end)]),
                                     scrolledOut ? QStringLiteral("scrolled out") : QStringLiteral("in view"),
                                     QString::fromLatin1(then.name))
                                 .toStdString());
                // The pictures: a row that leaves the view, before and after the keys move on.
                const bool pictured = rename.move == Move::up && !scrolledOut && end == End::returnKey;
                auto* sheet = qobject_cast<ManageTagsSheet*>(window->tagsSection()->openManageSheet());
                ASSERT_TRUE(sheet);
                settle();
                QApplication::setActiveWindow(sheet);
                settle();
                // The list, built anew with the sheet's rows.
                const auto area = [sheet] {
                    for (auto* scroll : sheet->findChildren<QScrollArea*>()) {
                        if (scroll->isVisible())
                            return scroll;
                    }
                    return static_cast<QScrollArea*>(nullptr);
                };
                const auto bar = [&area] { return area()->verticalScrollBar(); };
                // Whether widget shows whole in the list's view.
                const auto inView = [&area](const QWidget* widget) {
                    QScrollArea* scroll = area();
                    return scroll && widget
                        && scroll->viewport()->rect().contains(
                            QRect(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size()));
                };
                ASSERT_TRUE(area());
                ASSERT_GT(bar()->maximum(), 0) << "the catalogue is longer than its view";
                // The row in view, near the edge it will leave by.
                ASSERT_TRUE(sheet->row(from));
                const int rowTop = sheet->row(from)->mapTo(area()->widget(), QPoint(0, 0)).y();
                const int rowHeight = sheet->row(from)->height();
                const int page = area()->viewport()->height();
                bar()->setValue(rename.move == Move::up ? rowTop + rowHeight - page + 10
                        : rename.move == Move::down   ? rowTop - 10
                                                      : rowTop - page / 2);
                settle();
                QWidget* pencil = sheet->row(from)->findChild<QWidget*>(QStringLiteral("tags.rename"));
                ASSERT_TRUE(inView(pencil));
                pencil->setFocus(Qt::TabFocusReason);
                const int before = bar()->value();
                press(Qt::Key_Return);
                ASSERT_TRUE(sheet->renameField());
                EXPECT_EQ(QApplication::focusWidget(), sheet->renameField()) << "the rename starts in the name field";
                EXPECT_TRUE(inView(sheet->renameField())) << "the name field is in view";
                EXPECT_EQ(bar()->value(), before) << "the list stays where it was";
                sheet->renameField()->selectAll();
                type(typed);
                if (pictured && then.key == Qt::Key_Tab)
                    render(sheet, QStringLiteral("tag-catalogue-rename"));
                if (scrolledOut) {
                    // The wheel takes the row out of view; the keys stay in its field.
                    bar()->setValue(rename.move == Move::down ? before + 2 * page : before - 2 * page);
                    settle();
                    ASSERT_FALSE(inView(sheet->renameField()));
                }
                const int place = bar()->value();
                if (end == End::returnKey || end == End::escape) {
                    press(end == End::returnKey ? Qt::Key_Return : Qt::Key_Escape);
                    ASSERT_TRUE(sheet->isVisible()) << "the catalogue stays open";
                } else {
                    auto* button = sheet->findChild<QAbstractButton*>(
                        end == End::save ? QStringLiteral("tags.save") : QStringLiteral("tags.cancel"));
                    ASSERT_TRUE(button);
                    if (scrolledOut)
                        button->click(); // as an assistive technology presses it
                    else
                        click(button);
                }
                settle();
                ASSERT_TRUE(sheet->row(to)) << "renamed, or not on Cancel";
                if (to != from) {
                    EXPECT_FALSE(sheet->row(from));
                }
                EXPECT_FALSE(sheet->renameField());
                QWidget* keys = QApplication::focusWidget();
                ASSERT_TRUE(keys);
                EXPECT_EQ(keys->objectName(), QStringLiteral("tags.rename"));
                EXPECT_EQ(keys->property("focusKey").toString(), to) << "the keys stay on the renamed tag's row";
                // The list stays where the user was, also when the new name
                // sorts the row far away; the keys go with the row.
                EXPECT_EQ(bar()->value(), place) << "the list stays where it was";
                if (!scrolledOut) {
                    EXPECT_EQ(inView(keys), move == Move::keepsPlace) << "only a row that kept its place is in view";
                }
                if (pictured && then.key == Qt::Key_Tab)
                    render(sheet, QStringLiteral("tag-catalogue-renamed"));
                for (auto* mark : sheet->findChildren<QWidget*>(QStringLiteral("tags.autoMark"))) {
                    EXPECT_EQ(mark->focusPolicy(), Qt::NoFocus);
                    EXPECT_FALSE(qobject_cast<QAbstractButton*>(mark)) << "a mark is no button";
                }
                // Whether the control the keys are on shows whole in the list's view, with its ring.
                const auto ringInView = [&area](QWidget* widget) {
                    QScrollArea* scroll = area();
                    if (!scroll || !widget || !widget->isVisible())
                        return false;
                    if (!scroll->widget()->isAncestorOf(widget))
                        return true; // above the list (the sheet's close)
                    const qreal out = DSFocusIndicator::outset;
                    const QRect ring = DSKeyboardFocus::shapeRect(widget)
                                           .adjusted(-out, -out, out, out)
                                           .toAlignedRect()
                                           .translated(widget->mapTo(scroll->viewport(), QPoint(0, 0)));
                    return scroll->viewport()->rect().contains(ring);
                };
                const auto keysShown = [&](const char* what) {
                    QWidget* now = QApplication::focusWidget();
                    EXPECT_TRUE(ringInView(now)) << what << " is in view";
                    EXPECT_EQ(DSKeyboardFocus::indicatedWidget(), now) << what << " shows its ring";
                };
                // The control the keys go to (the rename field replaces the pressed button).
                const auto stopOf = [&](const QString& tag, const char* control) -> QWidget* {
                    QWidget* tagRow = sheet->row(tag);
                    return tagRow ? tagRow->findChild<QWidget*>(QString::fromLatin1(control)) : nullptr;
                };
                const QList<std::shared_ptr<TagItem>> listed = tags.allTags();
                qsizetype at = 0;
                while (at < listed.size() && listed[at]->name() != to)
                    ++at;
                ASSERT_LT(at, listed.size());
                const bool forward = then.key == Qt::Key_Tab || then.key == Qt::Key_Down;
                const bool backward = then.key == Qt::Key_Backtab || then.key == Qt::Key_Up;
                QWidget* target = forward ? stopOf(to, "tags.delete")
                    : backward            ? (at == 0 ? sheet->findChild<QWidget*>(QStringLiteral("tags.close"))
                                                     : stopOf(listed[at - 1]->name(), "tags.delete"))
                                          : keys;
                ASSERT_TRUE(target);
                const bool targetWasInView = ringInView(target);
                const int beforeKeys = bar()->value();
                press(then.key, then.modifiers);
                if (forward || backward) {
                    EXPECT_EQ(QApplication::focusWidget(), target);
                    keysShown("the control the keys moved to");
                } else {
                    ASSERT_TRUE(sheet->renameField()) << "the keys press the row's rename button";
                    EXPECT_EQ(sheet->renameField()->text(), to);
                    EXPECT_EQ(QApplication::focusWidget(), sheet->renameField());
                    keysShown("the name field");
                }
                if (targetWasInView) {
                    EXPECT_EQ(bar()->value(), beforeKeys) << "the list moves only when it must";
                }
                if (pictured && (then.key == Qt::Key_Tab || then.key == Qt::Key_Space))
                    render(sheet, QStringLiteral("tag-catalogue-renamed-then-") + QString::fromLatin1(then.name));
                if (then.key == Qt::Key_Tab) {
                    // On from the row's delete: the next row's rename, never a mark.
                    press(Qt::Key_Tab);
                    ASSERT_TRUE(QApplication::focusWidget());
                    if (listed.last()->name() != to) {
                        EXPECT_EQ(QApplication::focusWidget(), stopOf(listed[at + 1]->name(), "tags.rename"))
                            << "the next row's rename, not its mark";
                        keysShown("the next row's rename");
                    }
                }
                sheet->close();
                settle();
                // The catalogue as it was, for the next case.
                const QList<std::shared_ptr<TagItem>> all = tags.allTags();
                for (const auto& tag : all) {
                    if (to != from && tag->name() == to) {
                        ASSERT_EQ(tags.renameTag(tag, from), TagManager::RenameResult::renamed);
                    }
                }
                settle();
            }
        }
    }
}

// The history's search opened from the keyboard: the ring of its field goes
// around the field's box, not through it round the bare text.
TEST_F(MainWindowKeyboardTest, TheSearchFieldsRingGoesAroundItsBox)
{
    add(QStringLiteral("a note"), now());
    context().save();
    open();
    auto* magnifier = find<QAbstractButton>(QStringLiteral("history.searchButton"));
    ASSERT_TRUE(magnifier);
    magnifier->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return);
    QLineEdit* field = window->historyView()->searchField();
    ASSERT_TRUE(field && field->hasFocus());
    ASSERT_EQ(DSKeyboardFocus::indicatedWidget(), field);
    auto* ring = window->findChild<QWidget*>(QStringLiteral("dsFocusIndicator"));
    ASSERT_TRUE(ring && ring->isVisible());
    auto* box = find(QStringLiteral("history.searchField"));
    ASSERT_TRUE(box && box->isAncestorOf(field));
    const qreal out = DSFocusIndicator::outset;
    const QRect whole = QRectF(box->mapTo(window.get(), QPoint(0, 0)), box->size())
                            .adjusted(-out, -out, out, out)
                            .toAlignedRect();
    EXPECT_TRUE(QRect(ring->mapTo(window.get(), QPoint(0, 0)), ring->size()).contains(whole))
        << "the ring goes through the field's box";
    render(QStringLiteral("search-ring"));
}

// A choice made from the keyboard leaves the keys on the control that made it,
// or on the one that replaces it: never on the first control of the window.
TEST_F(MainWindowKeyboardTest, AfterAChoiceTheKeysStayOnTheControlThatMadeIt)
{
    auto note = add(QStringLiteral("a note to edit"), now().addSecs(-60));
    note->setTagNames({QStringLiteral("work")});
    auto other = add(QStringLiteral("another note"), now().addSecs(-120));
    other->setTagNames({QStringLiteral("home")});
    // More tags than the sidebar lists before "show all".
    auto many = add(QStringLiteral("a note with many tags"), now().addSecs(-180));
    many->setTagNames({"work", "home", "t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "t9"});
    context().save();

    // Tab from the window's first focus until found holds (at most 120 presses).
    const auto tabUntil = [this](const std::function<bool(QWidget*)>& found) -> QWidget* {
        if (!QApplication::focusWidget())
            QTest::keyClick(window.get(), Qt::Key_Tab);
        for (int i = 0; i < 120; ++i) {
            QWidget* focus = QApplication::focusWidget();
            if (!focus)
                return nullptr;
            if (found(focus))
                return focus;
            QTest::keyClick(focus, Qt::Key_Tab);
            settle();
        }
        return nullptr;
    };
    const auto named = [](const char* name, const QString& text = {}) {
        return [name = QString::fromLatin1(name), text](QWidget* w) {
            const auto* button = qobject_cast<QAbstractButton*>(w);
            return w->objectName() == name && (text.isEmpty() || (button && button->text() == text));
        };
    };
    const auto focused = [] { return QApplication::focusWidget(); };
    // The star of the card of a record.
    const auto starOf = [](const std::shared_ptr<TranscriptionRecord>& record) {
        return [record](QWidget* w) {
            TranscriptionCard* card = nullptr;
            for (QWidget* up = w; up && !card; up = up->parentWidget())
                card = qobject_cast<TranscriptionCard*>(up);
            return card && card->record() == record && w->objectName() == QLatin1String("history.card.star");
        };
    };

    struct Case {
        const char* name;
        // Reaches the control, acts on it by key, and returns what should hold the keys.
        std::function<std::function<bool(QWidget*)>(MainWindowKeyboardTest&)> act;
    };
    const std::vector<Case> cases {
        {"Space on a sidebar section",
            [&](MainWindowKeyboardTest& f) -> std::function<bool(QWidget*)> {
                if (!tabUntil(named("mainWindow.sidebar.notesItem")))
                    return nullptr;
                press(Qt::Key_Space);
                EXPECT_EQ(f.window->selectedSection().kind, NavigationSection::Kind::notes);
                return named("mainWindow.sidebar.notesItem");
            }},
        {"Space on a sidebar tag",
            [&](MainWindowKeyboardTest& f) -> std::function<bool(QWidget*)> {
                const auto tag = [](QWidget* w) {
                    auto* row = qobject_cast<TagRowButton*>(w);
                    return row && row->name() == QLatin1String("home");
                };
                if (!tabUntil(tag))
                    return nullptr;
                press(Qt::Key_Space);
                EXPECT_EQ(f.window->selectedTagFilter(), std::optional<QString>("home"));
                return tag;
            }},
        {"Space on the sidebar's show all, and on its disclosure",
            [&](MainWindowKeyboardTest& f) -> std::function<bool(QWidget*)> {
                if (!tabUntil(named("sidebar.tags.showAll")))
                    return nullptr;
                press(Qt::Key_Space);
                EXPECT_EQ(f.window->tagsSection()->rows().size(), 11) << "every tag is listed";
                EXPECT_TRUE(named("sidebar.tags.showAll")(focused())) << "the keys stay on show less";
                if (!tabUntil(named("sidebar.tags.disclosure")))
                    return nullptr;
                press(Qt::Key_Space);
                EXPECT_FALSE(f.window->tagsSection()->isExpanded());
                return named("sidebar.tags.disclosure");
            }},
        {"Space on a filter tag chip",
            [&](MainWindowKeyboardTest& f) -> std::function<bool(QWidget*)> {
                if (!tabUntil(named("history.tagChip", QStringLiteral("#work"))))
                    return nullptr;
                press(Qt::Key_Space);
                EXPECT_TRUE(f.window->historyView()->state().selectedTagsInline.contains(QStringLiteral("work")));
                return named("history.tagChip", QStringLiteral("#work"));
            }},
        {"a period chosen from the period menu",
            [&](MainWindowKeyboardTest& f) -> std::function<bool(QWidget*)> {
                if (!tabUntil(named("history.periodMenu")))
                    return nullptr;
                press(Qt::Key_Space);
                QWidget* menu = QApplication::activePopupWidget();
                EXPECT_TRUE(qobject_cast<QMenu*>(menu)) << "the menu opens";
                if (!menu)
                    return nullptr;
                QTest::keyClick(menu, Qt::Key_Down);
                QTest::keyClick(menu, Qt::Key_Down);
                QTest::keyClick(menu, Qt::Key_Return);
                settle();
                EXPECT_FALSE(QApplication::activePopupWidget());
                EXPECT_NE(f.window->historyView()->state().selectedPeriod(), DatePeriod::all) << "a period was chosen";
                return named("history.periodMenu");
            }},
        {"Save in the record editor",
            [&](MainWindowKeyboardTest& f) -> std::function<bool(QWidget*)> {
                if (!tabUntil([&](QWidget* w) {
                        auto* card = qobject_cast<TranscriptionCard*>(w);
                        return card && card->record() == note;
                    }))
                    return nullptr;
                press(Qt::Key_Return);
                if (!f.page() || !tabUntil(named("mainEditor")))
                    return nullptr;
                QTest::keyClick(focused(), Qt::Key_End, Qt::ControlModifier);
                type(QStringLiteral(" and more"));
                EXPECT_TRUE(f.page()->hasUnsavedEdits());
                if (!tabUntil(named("saveButton")))
                    return nullptr;
                press(Qt::Key_Return);
                EXPECT_EQ(note->text(), QStringLiteral("a note to edit and more"));
                EXPECT_TRUE(named("mainEditor")(focused())) << "Save hands the keys to the text it saved";
                // The page built anew (another appearance) gives them to the new editor.
                Appearance::shared().setApplicationAppearance(AppearanceName::darkAqua);
                settle();
                return named("mainEditor");
            }},
        {"Escape in the search opened with Ctrl+K",
            [&](MainWindowKeyboardTest& f) -> std::function<bool(QWidget*)> {
                QWidget* card = tabUntil([&](QWidget* w) {
                    auto* c = qobject_cast<TranscriptionCard*>(w);
                    return c && c->record() == other;
                });
                if (!card)
                    return nullptr;
                press(Qt::Key_K, Qt::ControlModifier);
                EXPECT_TRUE(f.window->findChild<GlobalSearchOverlay*>()) << "the search opens";
                type(QStringLiteral("note"));
                press(Qt::Key_Escape);
                EXPECT_FALSE(f.window->findChild<GlobalSearchOverlay*>() &&
                    f.window->findChild<GlobalSearchOverlay*>()->isVisible());
                return [card = QPointer<QWidget>(card)](QWidget* w) { return w == card; };
            }},
        {"Escape in the search while the record under the keys changed",
            [&](MainWindowKeyboardTest& f) -> std::function<bool(QWidget*)> {
                const auto star = starOf(other);
                if (!tabUntil(star))
                    return nullptr;
                press(Qt::Key_K, Qt::ControlModifier);
                EXPECT_TRUE(f.window->globalSearch()) << "the search opens";
                // A sync changes the record meanwhile (its star too): its card is built anew.
                other->setText(QStringLiteral("another note, synced"));
                other->setIsFavorite(true);
                context().save();
                settle();
                press(Qt::Key_Escape);
                EXPECT_FALSE(f.window->globalSearch());
                other->setText(QStringLiteral("another note"));
                other->setIsFavorite(false);
                context().save();
                return star;
            }},
        {"Escape in Settings after a change of language there",
            [&](MainWindowKeyboardTest& f) -> std::function<bool(QWidget*)> {
                const auto star = starOf(other);
                if (!tabUntil(star))
                    return nullptr;
                press(Qt::Key_Comma, Qt::ControlModifier);
                auto* sheet = f.window->findChild<QDialog*>(QStringLiteral("settingsSheet"));
                EXPECT_TRUE(sheet && sheet->isVisible()) << "Settings open";
                if (!sheet)
                    return nullptr;
                QApplication::setActiveWindow(sheet);
                settle();
                // The window behind is built anew in the language chosen.
                LocalizationManager::shared().setLocale(QStringLiteral("de"));
                settle();
                press(Qt::Key_Escape);
                EXPECT_FALSE(f.window->findChild<QDialog*>(QStringLiteral("settingsSheet")));
                LocalizationManager::shared().setLocale(QStringLiteral("en"));
                // The window system gives the main window back its activation.
                QApplication::setActiveWindow(f.window.get());
                settle();
                return star;
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the update banner's button above everything, where lost keys used to land.
        MainWindowView::Factories factories;
        factories.recordPage = [this](const QUuid& id, std::function<void()> onBack, QWidget* parent) -> QWidget* {
            auto* page = new RecordDetailView(id, context(), parent);
            page->setShowsBackButton(true);
            QObject::connect(page, &RecordDetailView::backRequested, page, [onBack] { onBack(); });
            return page;
        };
        factories.banners = [](std::function<void(SettingsDestination)>, QWidget* parent) -> QWidget* {
            auto* banner = new QPushButton(QStringLiteral("Update"), parent);
            banner->setObjectName(QStringLiteral("updateBanner.button"));
            return banner;
        };
        factories.settingsSheet = [](std::optional<SettingsDestination>, QWidget* parent) -> QDialog* {
            auto* sheet = new QDialog(parent);
            sheet->setObjectName(QStringLiteral("settingsSheet"));
            auto* layout = new QVBoxLayout(sheet);
            layout->addWidget(new QPushButton(QStringLiteral("Done"), sheet));
            return sheet;
        };
        open(std::move(factories));
        const std::function<bool(QWidget*)> expected = c.act(*this);
        ASSERT_TRUE(expected) << "the keyboard reaches the control";
        settle();
        if (QWidget* focus = QApplication::focusWidget()) {
            EXPECT_TRUE(expected(focus)) << "the keys are on " << focus->objectName().toStdString() << " ("
                                         << focus->metaObject()->className() << ")";
            EXPECT_TRUE(focus->isVisible());
        } else {
            ADD_FAILURE() << "nothing holds the keys";
        }
        render(QStringLiteral("kept-focus-%1").arg(&c - cases.data()));
        note->setText(QStringLiteral("a note to edit"));
        context().save();
        window.reset();
        settle();
    }
}

// The empty history's button, built anew on every read of the store, keeps
// the keys (they used to go with the button it replaced).
TEST_F(MainWindowKeyboardTest, TheEmptyHistorysButtonKeepsTheKeysThroughARead)
{
    open();
    HistoryView* history = window->historyView();
    const auto button = [history]() -> QAbstractButton* {
        for (auto* b : history->emptyState()->findChildren<QAbstractButton*>()) {
            if (!b->isHidden())
                return b;
        }
        return nullptr;
    };
    ASSERT_TRUE(button()) << "the empty state offers Settings";
    button()->setFocus(Qt::TabFocusReason);
    settle();
    QPointer<QAbstractButton> before = button();
    history->reload();
    settle();
    ASSERT_FALSE(before) << "the button was built anew";
    ASSERT_TRUE(button());
    EXPECT_EQ(QApplication::focusWidget(), button());
}

// A long sidebar showing all its tags, scrolled to its end: a tag near the
// bottom chosen with Space leaves the sidebar where it was, every tag still
// listed, the keys on the chosen tag in view; choosing it again (the filter
// cleared) does the same.
TEST_F(MainWindowKeyboardTest, ChoosingATagInAScrolledSidebarKeepsItsPlace)
{
    QStringList names;
    for (int i = 0; i < 40; ++i)
        names << QStringLiteral("tag%1").arg(i, 2, 10, QLatin1Char('0'));
    auto r = add(QStringLiteral("tagged"), now());
    r->setTagNames(names);
    context().save();
    open();
    const auto area = [this] {
        for (auto* scroll : window->sidebar()->findChildren<QScrollArea*>()) {
            if (scroll->isVisible())
                return scroll;
        }
        return static_cast<QScrollArea*>(nullptr);
    };
    // Whether widget shows whole in the sidebar's view.
    const auto inView = [&area](const QWidget* widget) {
        QScrollArea* scroll = area();
        return scroll && widget && widget->isVisible()
            && scroll->viewport()->rect().contains(
                QRect(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size()));
    };
    QAbstractButton* showAll = window->tagsSection()->showAllButton();
    ASSERT_TRUE(showAll);
    showAll->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Space);
    ASSERT_EQ(window->tagsSection()->rows().size(), names.size()) << "every tag is listed";
    ASSERT_TRUE(area());
    QScrollBar* bar = area()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the sidebar is longer than its view";
    bar->setValue(bar->maximum());
    settle();
    const int scrolled = bar->value();

    // The third tag from the bottom of the view.
    QList<TagRowButton*> rows = window->tagsSection()->rows();
    rows.removeIf([&inView](TagRowButton* row) { return !inView(row); });
    std::sort(rows.begin(), rows.end(), [](TagRowButton* a, TagRowButton* b) { return a->y() < b->y(); });
    ASSERT_GE(rows.size(), 3);
    const QString name = rows[rows.size() - 3]->name();
    const auto keys = [] { return qobject_cast<TagRowButton*>(QApplication::focusWidget()); };
    rows[rows.size() - 3]->setFocus(Qt::TabFocusReason);
    for (const std::optional<QString>& chosen : {std::optional<QString>(name), std::optional<QString>()}) {
        SCOPED_TRACE(chosen ? "chosen" : "cleared");
        press(Qt::Key_Space);
        EXPECT_EQ(window->selectedTagFilter(), chosen);
        EXPECT_EQ(window->tagsSection()->rows().size(), names.size()) << "every tag is still listed";
        ASSERT_TRUE(area());
        EXPECT_EQ(area()->verticalScrollBar()->value(), scrolled) << "the sidebar stays where it was";
        ASSERT_TRUE(keys()) << "the keys stay on a tag";
        EXPECT_EQ(keys()->name().toStdString(), name.toStdString()) << "on the tag chosen";
        EXPECT_TRUE(inView(keys())) << "in view";
    }
    render(QStringLiteral("sidebar-tag-chosen"));
}

// The search open while another account signs in searches again: none of its
// results is a record of the account before, and Return opens the new
// account's record, not the guest's.
TEST_F(MainWindowKeyboardTest, ASignInSearchesTheOpenSearchAgain)
{
    const AuthUser guest {QStringLiteral("guest-1"), std::nullopt, std::nullopt, true};
    const AuthUser signedIn {QStringLiteral("member-1"), QStringLiteral("member@example.org"), std::nullopt, false};
    account.setUser(guest);
    auto guests = add(QStringLiteral("the guest's note"), now().addSecs(-60), guest.id);
    auto members = add(QStringLiteral("the member's note"), now().addSecs(-120), signedIn.id);
    context().save();
    openWithPages();
    window->historyView()->setFocus(Qt::OtherFocusReason);
    press(Qt::Key_K, Qt::ControlModifier);
    GlobalSearchOverlay* search = window->globalSearch();
    ASSERT_TRUE(search);
    type(QStringLiteral("note"));
    ASSERT_EQ(search->search().results().size(), 1u);
    EXPECT_EQ(search->search().results().front(), guests);

    account.setUser(signedIn);
    settle();
    ASSERT_TRUE(window->globalSearch()) << "the search stays open";
    EXPECT_EQ(search->field()->text(), QStringLiteral("note"));
    ASSERT_EQ(search->search().results().size(), 1u);
    EXPECT_EQ(search->search().results().front(), members);
    EXPECT_EQ(search->rows().size(), 1);
    press(Qt::Key_Return);
    EXPECT_EQ(window->selectedRecord(), members) << "the record opened is the new account's";
    account.setUser(AuthUser {QStringLiteral("me"), QStringLiteral("me@example.org"), std::nullopt, false});
}
