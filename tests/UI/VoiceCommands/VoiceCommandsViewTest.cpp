/*
 * Drives the voice-commands page against a fake service and checks both what the page shows and
 * what it sends. A typical test fills peer->presets, opens the page, acts through its widgets or
 * its own calls, and waits with waitFor for the answer. Routes set in mid-test replace the earlier
 * answers to stage failures, delays and answers that overtake each other. Requests finish on the
 * event loop, so checks straight after a click see the busy state, and spin() comes before checks
 * on widgets that are deleted or rebuilt.
 */
#include "VoiceCommandsFixture.h"

#include "Core/CurrentUserProvider.h"
#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Features/Recording/RecordingSideEffects.h"
#include "UI/DesignSystem/Components/DSListRow.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Tokens/DSColor.h"

#include "UI/VoiceCommands/VoiceCommandsWidgets.h"

#include "support/FakeDesktopOpener.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrl>

using namespace std::chrono_literals;

namespace {

// A body that is not a JSON object comes back as an empty object, so a comparison with the
// expected members fails cleanly.
QJsonObject body(const FakeRequest& request)
{
    return request.json().object();
}

// Creating and updating send the same four members. Tests compare the whole object, so an extra or
// a missing member fails as well as a wrong value.
QJsonObject presetBody(const QString& name, const QString& trigger, const QString& prompt, const QString& model)
{
    return {{QStringLiteral("name"), name}, {QStringLiteral("trigger_phrase"), trigger},
        {QStringLiteral("prompt"), prompt}, {QStringLiteral("model_preference"), model}};
}

// Records the addresses handed to the desktop for opening.
} // namespace

// One page goes through three visits: a good load, a failed one and one without a session. Hiding
// and showing it starts a new load without building a new page, which is why the list from the
// first visit can still be there later.
TEST_F(VoiceCommandsFixture, LoadShowsSpinnerThenSectionsAndFailuresInTheBanner)
{
    peer->presets = {preset(QStringLiteral("p1"), QStringLiteral("make it formal"))};
    page = std::make_unique<VoiceCommandsView>();
    // show() starts the load, but the answer needs the event loop. The checks that follow run
    // before it can arrive and so see the first frame.
    page->show();
    // First frame: the mode card and the spinner, no sections, no banner.
    EXPECT_TRUE(page->loading());
    EXPECT_TRUE(shown("loadingView"));
    EXPECT_TRUE(shown("commandModeCard"));
    EXPECT_FALSE(shown("sections"));
    ASSERT_TRUE(waitFor([this] { return !page->loading(); }));
    EXPECT_FALSE(shown("loadingView"));
    EXPECT_TRUE(shown("sections"));
    EXPECT_FALSE(shown("errorBanner"));
    EXPECT_EQ(cards().size(), 1);

    // A failed load on the next visit keeps the list and shows the banner.
    service.route("GET", FakeCommandsPeer::presetsPath,
        FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("boom")}}));
    page->hide();
    page->show();
    ASSERT_TRUE(waitFor([this] { return !page->loading(); }));
    EXPECT_EQ(page->error(), QStringLiteral("Server error (500): boom"));
    EXPECT_TRUE(shown("errorBanner"));
    EXPECT_EQ(find<QLabel>("errorText")->text(), QStringLiteral("Server error (500): boom"));
    // The text contains words from the service, so the label must not take them for markup, as a
    // QLabel left on automatic detection might.
    EXPECT_EQ(find<QLabel>("errorText")->textFormat(), Qt::PlainText);
    EXPECT_EQ(cards().size(), 1);
    find<QAbstractButton>("errorClose")->click();
    // Closing the banner clears the error itself and does not merely hide the row.
    EXPECT_FALSE(page->error());
    EXPECT_FALSE(shown("errorBanner"));

    // Without a session nothing is sent and the banner says why.
    const qsizetype gets = presetRequests("GET").size();
    tokens->setAccessToken(std::nullopt);
    page->hide();
    page->show();
    ASSERT_TRUE(waitFor([this] { return !page->loading(); }));
    EXPECT_EQ(page->error(), QStringLiteral("Not authenticated. Please sign in."));
    // The count is compared with the one taken before the visit: the request must not have been
    // sent at all, which the banner text alone would not prove.
    EXPECT_EQ(presetRequests("GET").size(), gets);
}

// Leaving the page must make it ignore a load in progress, even though the request itself runs to
// its end and the client keeps the answer.
TEST_F(VoiceCommandsFixture, LeavingThePageDropsTheLoadStillRunning)
{
    peer->presets = {preset(QStringLiteral("p1"), QStringLiteral("make it formal"))};
    openPage();
    service.route("GET", FakeCommandsPeer::presetsPath,
        FakeAnswer::json(200, QJsonDocument(QJsonArray {preset(QStringLiteral("p2"), QStringLiteral("other"))}))
            .after(100ms));
    // The first hide ends the visit made by openPage(), show() starts a load with the 100 ms
    // answer, and the second hide leaves while that load is still running.
    page->hide();
    page->show();
    page->hide();
    // The client still finishes the request (its cache follows the answer)...
    ASSERT_TRUE(waitFor([this] {
        // The cache is the sign that the late answer has arrived. Without this wait the checks on
        // the page could pass merely because the answer was still on its way.
        const auto cached = commands->cachedPresets();
        return cached.size() == 1 && cached.first().id == QStringLiteral("p2");
    }));
    spin();
    // ...but the page applies nothing of it.
    ASSERT_EQ(page->presets().size(), 1);
    EXPECT_EQ(page->presets().first().id, QStringLiteral("p1"));
}

// System presets are dropped altogether. Of the rest, a prompt that is empty or only white space
// marks a free-form preset; the first of these becomes the free prompt and the others are listed
// as commands.
TEST_F(VoiceCommandsFixture, ListAndFreePromptChoice)
{
    // "listed" holds the ids of the cards in the order expected on the page, which is the order
    // the service sent them in. In "two free-form" the preset b is in neither column: its prompt
    // is blank, but a came first.
    const struct {
        const char* name;
        QList<QJsonObject> presets;
        QStringList listed;
        QString free; // empty: none
    } cases[] = {
        {"nothing", {}, {}, {}},
        {"system presets only", {preset("s1", "sys", true, "", true), preset("s2", "sys two", true, "Fix", true)}, {},
            {}},
        {"blank prompt", {preset("a", "free prompt", true, ""), preset("b", "fix it", true, "Fix")}, {"b"}, "a"},
        {"white space only", {preset("a", "free prompt", true, " \n\t "), preset("b", "fix it")}, {"b"}, "a"},
        {"text around white space", {preset("a", "tidy", true, "  Tidy up \n")}, {"a"}, {}},
        {"two free-form", {preset("a", "first", true, ""), preset("b", "second", true, " "), preset("c", "x")}, {"c"},
            "a"},
        {"system free-form first", {preset("s", "sys", true, "", true), preset("a", "mine", true, "")}, {}, "a"},
        {"order kept", {preset("z", "zz"), preset("m", "mm", false), preset("a", "aa")}, {"z", "m", "a"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer->presets = c.presets;
        // Each row gets a page of its own, so nothing shown for one row can carry over into the
        // next.
        openPage();
        QStringList ids;
        for (QWidget* shownCard : cards())
            ids.append(shownCard->property("presetId").toString());
        EXPECT_EQ(ids, c.listed);
        // The empty state follows the listed commands and not the presets held. In "system
        // free-form first" the page has a free prompt and still shows the empty state.
        EXPECT_EQ(shown("emptyState"), c.listed.isEmpty());
        const auto free = page->freeFormPreset();
        EXPECT_EQ(free ? free->id : QString(), c.free);
        EXPECT_EQ(find<QLineEdit>("freePromptTrigger")->text(), free ? free->triggerPhrase : QString());
        // Deleting is offered only while there is a free prompt to delete.
        EXPECT_EQ(shown("freePromptDelete"), free.has_value());
        // System presets are already left out of the page's own list, so code reading presets()
        // need not filter them again.
        for (const CommandPreset& held : page->presets())
            EXPECT_FALSE(held.isSystem);
        page.reset();
        spin();
    }

    // A card shows the trigger in straight quotes; an inactive name is tertiary.
    peer->presets = {preset(QStringLiteral("m"), QStringLiteral("make it formal"), false)};
    openPage();
    QWidget* inactive = card(QStringLiteral("m"));
    ASSERT_TRUE(inactive);
    EXPECT_EQ(
        inactive->findChild<DSText*>(QStringLiteral("presetTrigger"))->text(), QStringLiteral("\"make it formal\""));
    EXPECT_EQ(
        inactive->findChild<DSText*>(QStringLiteral("presetName"))->currentColor(), DSColor::textTertiary().resolved());
    EXPECT_FALSE(inactive->findChild<DSSwitch*>(QStringLiteral("presetSwitch"))->isOn());
}

// Saving needs a name and a trigger that each hold more than white space. The prompt is not part
// of the rule: it is still empty while the table runs, and the last row can be saved all the same.
TEST_F(VoiceCommandsFixture, EditorValidationReturnAndEscape)
{
    openPage();
    find<QAbstractButton>("addCommand")->click();
    PresetEditorSheet* sheet = page->editorSheet();
    ASSERT_TRUE(sheet);
    // A sheet for a new command has the fixed id "new", while an editing sheet carries the id of
    // its preset. The page uses this id to tell one sheet from another.
    EXPECT_EQ(page->editorMode()->id(), QStringLiteral("new"));
    EXPECT_EQ(sheet->title(), t("voiceCommands.addCommand"));
    EXPECT_TRUE(sheet->nameField()->text().isEmpty());
    EXPECT_FALSE(sheet->saveButton()->isEnabled());

    const struct {
        const char* name;
        const char* trigger;
        bool enabled;
    } rules[] = {
        {" \t", "x", false},
        {"Mail", " \n ", false},
        {"Mail", "", false},
        {" Mail ", "as mail", true},
    };
    // The rows share one sheet, so the last one leaves " Mail " in the name field. The later save
    // relies on that and sends the name with both spaces.
    for (const auto& rule : rules) {
        sheet->nameField()->setText(QString::fromUtf8(rule.name));
        sheet->triggerField()->setText(QString::fromUtf8(rule.trigger));
        EXPECT_EQ(sheet->saveButton()->isEnabled(), rule.enabled) << rule.name << "/" << rule.trigger;
        EXPECT_EQ(sheet->canSave(), rule.enabled);
    }

    // Return while Save is refused sends nothing.
    sheet->triggerField()->setText(QStringLiteral("  "));
    // Return does not go through the disabled button, so the sheet has to apply the same rule to
    // the key. spin() then gives a wrongly started request time to show up before the count is
    // checked.
    QTest::keyClick(sheet->nameField(), Qt::Key_Return);
    spin();
    EXPECT_TRUE(presetRequests("POST").isEmpty());

    // Return saves, with the text as typed; the sheet closes on success.
    sheet->triggerField()->setText(QStringLiteral("as mail"));
    sheet->promptEditor()->setPlainText(QStringLiteral("Write as an email"));
    QTest::keyClick(sheet->triggerField(), Qt::Key_Return);
    // The key press returns before the service has answered, so the sheet is seen here in its busy
    // state. Save is locked against a second request, but Cancel stays usable.
    EXPECT_TRUE(sheet->saving());
    EXPECT_EQ(sheet->saveButton()->text(), t("common.loading"));
    EXPECT_FALSE(sheet->saveButton()->isEnabled());
    EXPECT_TRUE(sheet->cancelButton()->isEnabled());
    // A successful save clears the mode first; the sheet itself goes away only once the event loop
    // has run, hence the spin() that follows.
    ASSERT_TRUE(waitFor([this] { return !page->editorMode(); }));
    spin();
    EXPECT_FALSE(page->editorSheet());
    ASSERT_EQ(presetRequests("POST").size(), 1);
    // White space counts only for the rule and is not trimmed from what is sent. A new command
    // always starts with the "default" model here, as the test never chooses one.
    EXPECT_EQ(body(presetRequests("POST").first()),
        presetBody(QStringLiteral(" Mail "), QStringLiteral("as mail"), QStringLiteral("Write as an email"),
            QStringLiteral("default")));
    EXPECT_EQ(cards().size(), 1);

    // Escape asks the page to close the sheet.
    find<QAbstractButton>("addCommand")->click();
    // The sheet is destroyed when it closes, so a QPointer is held: it turns null by itself where
    // a plain pointer would dangle.
    QPointer<PresetEditorSheet> second = page->editorSheet();
    ASSERT_TRUE(second);
    QTest::keyClick(second, Qt::Key_Escape);
    spin();
    EXPECT_FALSE(page->editorMode());
    EXPECT_FALSE(second);
}

TEST_F(VoiceCommandsFixture, EditKeepsModelAndPlaceFailedSaveKeepsTheSheet)
{
    QJsonObject first = preset(QStringLiteral("p1"), QStringLiteral("make it formal"));
    // The test changes only the name, so a model other than "default" shows whether an edit
    // carries over what the user did not touch.
    first.insert(QStringLiteral("model_preference"), QStringLiteral("premium"));
    peer->presets = {first, preset(QStringLiteral("p2"), QStringLiteral("summarize"))};
    openPage();

    card(QStringLiteral("p1"))->findChild<QAbstractButton*>(QStringLiteral("presetEdit"))->click();
    PresetEditorSheet* sheet = page->editorSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), t("voiceCommands.editCommand"));
    // The fixture's preset() derives this name from the id and supplies the prompt checked below
    // when none is passed.
    EXPECT_EQ(sheet->nameField()->text(), QStringLiteral("Preset p1"));
    EXPECT_EQ(sheet->triggerField()->text(), QStringLiteral("make it formal"));
    EXPECT_EQ(sheet->promptEditor()->toPlainText(), QStringLiteral("Rewrite formally"));
    sheet->nameField()->setText(QStringLiteral("Formal"));
    sheet->saveButton()->click();
    ASSERT_TRUE(waitFor([this] { return !page->editorMode(); }));
    const auto puts = presetRequests("PUT", QStringLiteral("/p1"));
    ASSERT_EQ(puts.size(), 1);
    EXPECT_EQ(body(puts.first()),
        presetBody(QStringLiteral("Formal"), QStringLiteral("make it formal"), QStringLiteral("Rewrite formally"),
            QStringLiteral("premium")));
    // The answer replaces the preset where it stands. It is not removed and appended, so p1 keeps
    // the first place both in the list and among the cards.
    EXPECT_EQ(page->presets().first().name, QStringLiteral("Formal"));
    EXPECT_EQ(cards().first()->property("presetId").toString(), QStringLiteral("p1"));

    // A new identity replaces the sheet.
    page->setEditorMode(PresetEditorMode::create());
    // Going from the id "new" to "p2" must build another sheet; otherwise the fields of the first
    // would stay on screen for the second. The QPointer shows that the old one is really
    // destroyed.
    QPointer<PresetEditorSheet> creating = page->editorSheet();
    page->setEditorMode(PresetEditorMode::edit(page->presets().at(1)));
    spin();
    EXPECT_FALSE(creating);
    ASSERT_TRUE(page->editorSheet());
    EXPECT_EQ(page->editorSheet()->nameField()->text(), QStringLiteral("Preset p2"));

    // A failed save keeps the sheet, the typing and the save button.
    service.routePrefix("PUT", FakeCommandsPeer::presetsPath + QLatin1Char('/'),
        {FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("boom")}})});
    // The earlier pointer belonged to the sheet for p1, which closed with its save, so the sheet
    // has to be fetched again before it is used.
    sheet = page->editorSheet();
    sheet->triggerField()->setText(QStringLiteral("sum it up"));
    sheet->saveButton()->click();
    // A failed save leaves the editor mode as it is, so the end of the request can be seen only
    // through saving().
    ASSERT_TRUE(waitFor([&] { return !sheet->saving(); }));
    // The page puts its own translated words before the error of the client, so the message names
    // both the failed action and the cause.
    EXPECT_EQ(page->error(), t("voiceCommands.failedToSave") + QStringLiteral(": Server error (500): boom"));
    EXPECT_EQ(page->editorSheet(), sheet);
    EXPECT_EQ(sheet->triggerField()->text(), QStringLiteral("sum it up"));
    EXPECT_EQ(sheet->saveButton()->text(), t("common.save"));
    EXPECT_TRUE(sheet->saveButton()->isEnabled());
    // The page's list still has the old trigger: an edit enters it only with the service's answer,
    // never ahead of it.
    EXPECT_EQ(page->presets().at(1).triggerPhrase, QStringLiteral("summarize"));
}

// Cancelling a sheet does not take back the request it has sent. The answer must still add the new
// preset, but it may close only the sheet it came from, not whichever one happens to be open.
TEST_F(VoiceCommandsFixture, ASaveEndingAfterItsSheetWasCancelledLeavesTheNewerSheet)
{
    peer->presets = {preset(QStringLiteral("p1"), QStringLiteral("make it formal"))};
    openPage();
    // The 150 ms leave time to cancel the first sheet, open the second and type in it before the
    // answer comes.
    service.route("POST", FakeCommandsPeer::presetsPath,
        FakeAnswer::json(201, preset(QStringLiteral("p9"), QStringLiteral("as mail"))).after(150ms));
    page->setEditorMode(PresetEditorMode::create());
    PresetEditorSheet* creating = page->editorSheet();
    creating->nameField()->setText(QStringLiteral("Mail"));
    creating->triggerField()->setText(QStringLiteral("as mail"));
    creating->saveButton()->click();
    // Escape follows the click at once, so the sheet closes while its save is still running.
    QTest::keyClick(creating, Qt::Key_Escape);
    EXPECT_FALSE(page->editorMode());

    card(QStringLiteral("p1"))->findChild<QAbstractButton*>(QStringLiteral("presetEdit"))->click();
    PresetEditorSheet* editing = page->editorSheet();
    ASSERT_TRUE(editing);
    editing->nameField()->setText(QStringLiteral("half-typed"));
    // The second preset in the list marks the moment the late answer was handled, which is when
    // the newer sheet would be closed by mistake.
    ASSERT_TRUE(waitFor([this] { return page->presets().size() == 2; }));
    spin();
    ASSERT_TRUE(page->editorMode());
    EXPECT_EQ(page->editorMode()->id(), QStringLiteral("p1"));
    // Comparing the pointers shows that the sheet was not swapped for a new one with the same id;
    // the half-typed name would be lost in such a swap.
    EXPECT_EQ(page->editorSheet(), editing);
    EXPECT_EQ(editing->nameField()->text(), QStringLiteral("half-typed"));
}

TEST_F(VoiceCommandsFixture, DeleteAsksFirstAndCancelSendsNothing)
{
    QJsonObject translate = preset(QStringLiteral("p1"), QStringLiteral("translate"));
    // A name is free text, so it can look like markup. The alert must show the tags as typed and
    // not turn the name bold.
    translate.insert(QStringLiteral("name"), QStringLiteral("<b>Translate</b>"));
    peer->presets = {translate, preset(QStringLiteral("p2"), QStringLiteral("other"))};
    openPage();

    card(QStringLiteral("p1"))->findChild<QAbstractButton*>(QStringLiteral("presetDelete"))->click();
    QMessageBox* alert = page->deleteAlert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(page->showingDeleteAlert());
    EXPECT_EQ(alert->text(), t("voiceCommands.deleteConfirm") + QStringLiteral(" \"<b>Translate</b>\"?"));
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
    EXPECT_EQ(alert->windowTitle(), t("common.delete"));
    alert->findChild<QPushButton*>(QStringLiteral("deleteCancel"))->click();
    spin();
    EXPECT_FALSE(page->showingDeleteAlert());
    EXPECT_FALSE(page->deleteAlert());
    // The list of requests is checked as well as the cards, since a DELETE that was sent and then
    // ignored would not show on the page at once.
    EXPECT_TRUE(presetRequests("DELETE", QStringLiteral("/p1")).isEmpty());
    EXPECT_EQ(cards().size(), 2);

    card(QStringLiteral("p1"))->findChild<QAbstractButton*>(QStringLiteral("presetDelete"))->click();
    page->deleteAlert()->findChild<QPushButton*>(QStringLiteral("deleteConfirm"))->click();
    // The card goes only when the service has confirmed the deletion; a refusal, tested below,
    // leaves it in place.
    ASSERT_TRUE(waitFor([this] { return cards().size() == 1; }));
    EXPECT_EQ(presetRequests("DELETE", QStringLiteral("/p1")).size(), 1);
    EXPECT_EQ(cards().first()->property("presetId").toString(), QStringLiteral("p2"));

    // A failed delete keeps the card and says why.
    service.routePrefix("DELETE", FakeCommandsPeer::presetsPath + QLatin1Char('/'),
        {FakeAnswer::json(404, QJsonObject {{QStringLiteral("detail"), QStringLiteral("Preset not found")}})});
    card(QStringLiteral("p2"))->findChild<QAbstractButton*>(QStringLiteral("presetDelete"))->click();
    page->deleteAlert()->findChild<QPushButton*>(QStringLiteral("deleteConfirm"))->click();
    // No card disappears when the delete fails, so the error is the only change that can be waited
    // for.
    ASSERT_TRUE(waitFor([this] { return page->error().has_value(); }));
    EXPECT_EQ(
        page->error(), t("voiceCommands.failedToDelete") + QStringLiteral(": Server error (404): Preset not found"));
    EXPECT_EQ(cards().size(), 1);
}

TEST_F(VoiceCommandsFixture, ToggleFailureAndAnswersOutOfOrder)
{
    peer->presets = {preset(QStringLiteral("p1"), QStringLiteral("make it formal"))};
    openPage();
    // The switch is looked up anew on every use, because an answer from the service rebuilds the
    // card and a pointer kept from before would dangle.
    const auto toggleSwitch
        = [this] { return card(QStringLiteral("p1"))->findChild<DSSwitch*>(QStringLiteral("presetSwitch")); };

    service.routePrefix("PATCH", FakeCommandsPeer::presetsPath + QLatin1Char('/'),
        {FakeAnswer::json(503, QJsonObject {{QStringLiteral("detail"), QStringLiteral("offline")}})});
    toggleSwitch()->click();
    // The switch waits for the service: it writes nothing itself.
    EXPECT_TRUE(toggleSwitch()->isOn());
    // A refused flip must leave everything as it was. The switch still shows the held state, so
    // there is nothing to turn back once the error arrives.
    ASSERT_TRUE(waitFor([this] { return page->error().has_value(); }));
    EXPECT_EQ(page->error(), t("voiceCommands.failedToToggle") + QStringLiteral(": Server error (503): offline"));
    EXPECT_TRUE(page->presets().first().isActive);
    EXPECT_TRUE(toggleSwitch()->isOn());

    // Two flips: the first answer (off) arrives after the second (on).
    int flips = 0;
    // The handler numbers the requests. The first is answered "off" after 150 ms and the second
    // "on" without delay, so the second answer overtakes the first.
    service.routePrefix("PATCH", FakeCommandsPeer::presetsPath + QLatin1Char('/'), [&](const FakeRequest&) {
        ++flips;
        if (flips == 1)
            return FakeAnswer::json(200, preset(QStringLiteral("p1"), QStringLiteral("make it formal"), false))
                .after(150ms);
        return FakeAnswer::json(200, preset(QStringLiteral("p1"), QStringLiteral("make it formal"), true));
    });
    toggleSwitch()->click();
    toggleSwitch()->click();
    // The client's cache takes each answer as it comes, so it ends on the late "off". Waiting for
    // that proves the outdated answer has arrived before the page is checked.
    ASSERT_TRUE(waitFor([&] {
        return flips == 2 && !commands->cachedPresets().isEmpty() && !commands->cachedPresets().first().isActive;
    }));
    spin();
    // The page goes by the latest request and not by the latest answer: it keeps the "on" of the
    // second flip, although the "off" came in after it.
    EXPECT_TRUE(page->presets().first().isActive);
    EXPECT_TRUE(toggleSwitch()->isOn());
}

// A switch flipped from the keyboard: its card is built anew with the
// service's answer, and the keys stay on the new switch of the same preset.
TEST_F(VoiceCommandsFixture, AFlippedSwitchKeepsTheKeysWhenItsCardIsBuiltAnew)
{
    peer->presets = {preset(QStringLiteral("p1"), QStringLiteral("make it formal")),
        preset(QStringLiteral("p2"), QStringLiteral("make it short"))};
    openPage();
    // Keyboard focus is given only inside the active window, so without this the wait for
    // hasFocus() would run out.
    QApplication::setActiveWindow(page.get());
    const auto switchOf = [this](const char* id) {
        return card(QString::fromLatin1(id))->findChild<DSSwitch*>(QStringLiteral("presetSwitch"));
    };
    // Held as a QPointer because its turning null is the signal, used below, that the old card has
    // been destroyed.
    QPointer<DSSwitch> before = switchOf("p2");
    ASSERT_TRUE(before);
    before->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitFor([&] { return before && before->hasFocus(); }));
    service.routePrefix("PATCH", FakeCommandsPeer::presetsPath + QLatin1Char('/'),
        {FakeAnswer::json(200, preset(QStringLiteral("p2"), QStringLiteral("make it short"), false))});
    // Space flips the switch as a keyboard user would, so the focus is on it at the moment its
    // card is replaced.
    QTest::keyClick(before, Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return !before; })) << "the card is built anew";
    spin();
    ASSERT_TRUE(switchOf("p2"));
    EXPECT_FALSE(switchOf("p2")->isOn());
    // Destroying the old switch would otherwise lose the focus and send a keyboard user away from
    // the row they were working on.
    EXPECT_EQ(QApplication::focusWidget(), switchOf("p2"));
}

// The free prompt is stored as a preset with an empty prompt. The first save has nothing to update
// and creates it with a POST; once it exists, the next save is a PUT.
TEST_F(VoiceCommandsFixture, FreePromptCreateSaveResetAndBlankTrigger)
{
    peer->presets = {preset(QStringLiteral("p1"), QStringLiteral("make it formal"))};
    openPage();
    auto* field = find<QLineEdit>("freePromptTrigger");
    EXPECT_FALSE(find<QAbstractButton>("freePromptSave")->isEnabled());
    field->setText(QStringLiteral(" \n "));
    EXPECT_FALSE(find<QAbstractButton>("freePromptSave")->isEnabled());
    // Calling the method directly goes past the disabled button, so the blank trigger has to be
    // refused by saveFreePrompt() itself, with no request sent and no busy state left behind.
    QCoro::waitFor(page->saveFreePrompt());
    EXPECT_TRUE(presetRequests("POST").isEmpty());
    EXPECT_FALSE(page->freePromptSaving());

    field->setText(QStringLiteral("  free prompt  "));
    find<QAbstractButton>("freePromptSave")->click();
    EXPECT_EQ(buttonText("freePromptSave"), t("common.loading"));
    EXPECT_FALSE(find<QAbstractButton>("freePromptSave")->isEnabled());
    ASSERT_TRUE(waitFor([this] { return !page->freePromptSaving(); }));
    ASSERT_EQ(presetRequests("POST").size(), 1);
    // The trigger is trimmed here, unlike in the editor sheet: "  free prompt  " is sent as "free
    // prompt". The field itself keeps what was typed, as the next check shows.
    EXPECT_EQ(body(presetRequests("POST").first()),
        presetBody(QStringLiteral("Free Prompt"), QStringLiteral("free prompt"), QString(), QStringLiteral("default")));
    EXPECT_EQ(field->text(), QStringLiteral("  free prompt  "));
    EXPECT_TRUE(shown("freePromptDelete"));
    EXPECT_EQ(page->presets().size(), 2);
    EXPECT_EQ(cards().size(), 1); // the free prompt is not a listed command
    EXPECT_EQ(buttonText("freePromptSave"), t("common.success"));
    // The saved state lasts 2000 ms. The fixture's clock is moved by hand, so both sides of the
    // limit, 1999 and 2000 ms, are tested without real waiting.
    clock.advance(1999ms);
    EXPECT_TRUE(page->freePromptSaved());
    clock.advance(1ms);
    EXPECT_FALSE(page->freePromptSaved());
    EXPECT_EQ(buttonText("freePromptSave"), t("common.save"));

    // A failed save leaves the saved state off and says why.
    service.routePrefix("PUT", FakeCommandsPeer::presetsPath + QLatin1Char('/'),
        {FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("boom")}})});
    find<QAbstractButton>("freePromptSave")->click();
    ASSERT_TRUE(waitFor([this] { return !page->freePromptSaving(); }));
    EXPECT_EQ(page->error(), t("voiceCommands.failedToSaveFreePrompt") + QStringLiteral(": Server error (500): boom"));
    // The button goes straight back to its normal text; showing success here would contradict the
    // error in the banner.
    EXPECT_EQ(buttonText("freePromptSave"), t("common.save"));
}

// Follows one existing free prompt from inactive through saved and enabled to deleted, checking
// each time the request sent and the parts of the page that depend on the state.
TEST_F(VoiceCommandsFixture, FreePromptUpdateEnableAndDelete)
{
    // The name and the model differ from what a new free prompt gets, to show which of the two a
    // save overwrites. The preset is inactive, which is what brings up the notice.
    QJsonObject free = preset(QStringLiteral("f1"), QStringLiteral("go free"), false, QString());
    free.insert(QStringLiteral("model_preference"), QStringLiteral("premium"));
    free.insert(QStringLiteral("name"), QStringLiteral("Renamed elsewhere"));
    peer->presets = {free, preset(QStringLiteral("p1"), QStringLiteral("make it formal"))};
    openPage();
    auto* field = find<QLineEdit>("freePromptTrigger");
    EXPECT_EQ(field->text(), QStringLiteral("go free"));
    EXPECT_TRUE(shown("freePromptNotice"));

    find<QAbstractButton>("freePromptSave")->click();
    ASSERT_TRUE(waitFor([this] { return page->freePromptSaved(); }));
    // Saving puts back the fixed name "Free Prompt" but keeps the preset's own model, "premium".
    EXPECT_EQ(body(presetRequests("PUT", QStringLiteral("/f1")).first()),
        presetBody(QStringLiteral("Free Prompt"), QStringLiteral("go free"), QString(), QStringLiteral("premium")));
    EXPECT_EQ(page->freeFormPreset()->name, QStringLiteral("Free Prompt"));
    // Typing ends the saved state at once.
    field->setText(QStringLiteral("go free!"));
    EXPECT_FALSE(page->freePromptSaved());
    EXPECT_EQ(buttonText("freePromptSave"), t("common.save"));

    find<QAbstractButton>("freePromptEnable")->click();
    ASSERT_TRUE(waitFor([this] { return page->freeFormPreset()->isActive; }));
    // Enabling goes through the toggle request, so it does not depend on the text in the field,
    // which at this point holds the unsaved "go free!".
    EXPECT_EQ(presetRequests("PATCH", QStringLiteral("/f1/toggle")).size(), 1);
    EXPECT_FALSE(shown("freePromptNotice"));

    find<QAbstractButton>("freePromptDelete")->click();
    ASSERT_TRUE(waitFor([this] { return !page->freeFormPreset(); }));
    EXPECT_EQ(presetRequests("DELETE", QStringLiteral("/f1")).size(), 1);
    // The field is emptied along with the preset. A trigger left standing would look as if the
    // free prompt were still saved.
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_FALSE(shown("freePromptDelete"));
    EXPECT_FALSE(shown("freePromptNotice"));
    EXPECT_EQ(cards().size(), 1);
}

TEST_F(VoiceCommandsFixture, TestAreaRunRuleTokensAndDecodeFailure)
{
    openPage();
    auto* run = find<QAbstractButton>("runTest");
    EXPECT_FALSE(run->isEnabled());
    EXPECT_EQ(run->text(), t("common.retry"));
    // Both boxes need more than white space before a test can run. With text in one and only
    // blanks in the other the button stays off.
    find<QPlainTextEdit>("testText")->setPlainText(QStringLiteral("hello "));
    find<QPlainTextEdit>("testPrompt")->setPlainText(QStringLiteral(" \n\t"));
    EXPECT_FALSE(run->isEnabled());
    find<QPlainTextEdit>("testPrompt")->setPlainText(QStringLiteral(" Shout\n"));
    EXPECT_TRUE(run->isEnabled());

    run->click();
    EXPECT_TRUE(page->testing());
    EXPECT_FALSE(run->isEnabled());
    EXPECT_EQ(run->text(), t("common.loading"));
    ASSERT_TRUE(waitFor([this] { return !page->testing(); }));
    // White space matters only for the run rule. Both texts go out exactly as typed, including the
    // space after "hello" and the line break after "Shout".
    const FakeRequest sent = service.requests("POST", FakeCommandsPeer::testPath).first();
    EXPECT_EQ(body(sent),
        (QJsonObject {{QStringLiteral("text"), QStringLiteral("hello ")},
            {QStringLiteral("prompt"), QStringLiteral(" Shout\n")},
            {QStringLiteral("model_preference"), QStringLiteral("default")}}));
    EXPECT_TRUE(shown("testResult"));
    EXPECT_EQ(find<QLabel>("testProcessedText")->text(), QStringLiteral("HELLO "));

    service.route("POST", FakeCommandsPeer::testPath,
        FakeAnswer::json(200,
            QJsonObject {{QStringLiteral("processed_text"), QStringLiteral("Done.")},
                {QStringLiteral("model_used"), QStringLiteral("fast-model")}, {QStringLiteral("input_tokens"), 100},
                {QStringLiteral("output_tokens"), 212}}));
    run->click();
    ASSERT_TRUE(waitFor([this] { return !page->testing(); }));
    // The caption adds the two counts of the answer: 100 input and 212 output tokens make 312.
    EXPECT_EQ(find<DSText>("testCaption")->text(), QStringLiteral("fast-model · 312 tokens"));

    // An answer missing a member is a failure, never a partial result.
    service.route("POST", FakeCommandsPeer::testPath,
        FakeAnswer::json(200,
            QJsonObject {{QStringLiteral("processed_text"), QStringLiteral("Done.")},
                {QStringLiteral("model_used"), QStringLiteral("fast-model")}, {QStringLiteral("input_tokens"), 100}}));
    run->click();
    ASSERT_TRUE(waitFor([this] { return !page->testing(); }));
    // The good result of the previous run must go too; otherwise "Done." would stand beside the
    // error as if it belonged to this run.
    EXPECT_FALSE(page->testResult());
    EXPECT_FALSE(shown("testResult"));
    EXPECT_TRUE(shown("testErrorRow"));
    // Only the start is compared, because what follows is the detail of the decoding error.
    EXPECT_TRUE(find<QLabel>("testErrorText")->text().startsWith(QStringLiteral("Failed to decode response. ")));
    EXPECT_EQ(find<QPlainTextEdit>("testText")->toPlainText(), QStringLiteral("hello "));
}

TEST_F(VoiceCommandsFixture, CommandModeSwitchWritesTheGlobalAndTheUsersKey)
{
    // The provider stands for a signed-in user with the id u7; that id becomes part of the key
    // "user_u7_smartModeEnabled" checked below.
    UserSettings::setDefaultUserProvider(
        std::make_shared<FunctionCurrentUserProvider>([] { return std::optional<QString>(QStringLiteral("u7")); }));
    openPage();
    // Taken after the page has loaded, so the later comparison shows that flipping this switch is
    // a local matter and sends nothing.
    const qsizetype requests = service.requests().size();
    auto* toggle = find<DSSwitch>("commandModeSwitch");
    EXPECT_TRUE(page->smartModeEnabled());
    EXPECT_TRUE(toggle->isOn());
    auto* symbol = find("commandModeCard")->findChild<DSSymbol*>();
    EXPECT_EQ(symbol->currentColor(), DSColor::Brand::base().resolved());

    toggle->click();
    // One click writes both the global key and the key of the user. Readers of either one would
    // otherwise see different states.
    EXPECT_EQ(UserDefaults::standard().boolIfPresent(QStringLiteral("smartModeEnabled")), false);
    EXPECT_EQ(UserDefaults::standard().boolIfPresent(QStringLiteral("user_u7_smartModeEnabled")), false);
    EXPECT_FALSE(toggle->isOn());
    EXPECT_EQ(symbol->currentColor(), DSColor::textTertiary().resolved());
    EXPECT_EQ(service.requests().size(), requests);

    // Another part of the program changing the setting (the status menu, through
    // the user's settings) moves the switch.
    UserSettings(UserDefaults::standard()).setSmartModeEnabled(true);
    // There is no spin() before this check, so the change has to reach the page and its switch
    // within the call that made it.
    EXPECT_TRUE(page->smartModeEnabled());
    EXPECT_TRUE(toggle->isOn());
}

// The page shows what the recording start will do: the signed-in user's
// copy of the switch, as the settings window reads it.
TEST_F(VoiceCommandsFixture, CommandModeSwitchReadsTheUsersCopyFirst)
{
    UserSettings::setDefaultUserProvider(
        std::make_shared<FunctionCurrentUserProvider>([] { return std::optional<QString>(QStringLiteral("u7")); }));
    // The two keys disagree on purpose: only with different values does the state of the switch
    // tell which of them was read.
    UserDefaults::standard().setValue(QStringLiteral("smartModeEnabled"), true);
    UserDefaults::standard().setValue(QStringLiteral("user_u7_smartModeEnabled"), false);
    openPage();
    EXPECT_EQ(page->smartModeEnabled(), UserSettings(UserDefaults::standard()).smartModeEnabled());
    EXPECT_FALSE(find<DSSwitch>("commandModeSwitch")->isOn());
    UserDefaults::standard().setValue(QStringLiteral("user_u7_smartModeEnabled"), true);
    EXPECT_TRUE(find<DSSwitch>("commandModeSwitch")->isOn()) << "a change of the user's copy moves the switch";
}

// A change of account leaves nothing of the previous one on the page: its
// presets, its open sheet and the answers still on their way.
TEST_F(VoiceCommandsFixture, AChangeOfAccountDropsThePreviousAccountsPresetsAndAnswers)
{
    peer->presets = {preset(QStringLiteral("p1"), QStringLiteral("make it formal"))};
    openPage();
    ASSERT_TRUE(card(QStringLiteral("p1")));
    page->setEditorMode(PresetEditorMode::edit(page->presets().first()));
    ASSERT_TRUE(page->editorSheet());

    // A flip of the old account's preset is answered only after the change.
    int flips = 0;
    // The delay of 150 ms keeps this answer on its way while the account changes and the presets
    // of the new one load.
    service.routePrefix("PATCH", FakeCommandsPeer::presetsPath + QLatin1Char('/'), [&](const FakeRequest&) {
        ++flips;
        return FakeAnswer::json(200, preset(QStringLiteral("p1"), QStringLiteral("make it formal"), false))
            .after(150ms);
    });
    bool toggled = false;
    // The coroutine gets everything as parameters, which are copied into its frame. Captures would
    // live in the lambda object, which is gone at the end of this statement while the coroutine is
    // still waiting.
    auto toggling = [](VoiceCommandsView* view, CommandPreset held, bool* done) -> QCoro::Task<void> {
        co_await view->togglePreset(held);
        *done = true;
    }(page.get(), page->presets().first(), &toggled);
    // Waiting until the service has the request places the change of account between the request
    // and its answer, which is the case under test.
    ASSERT_TRUE(waitFor([&] { return flips == 1; }));

    peer->presets = {preset(QStringLiteral("q1"), QStringLiteral("summarise"))};
    // The observers run inside post(), so the old presets and the sheet must be gone as soon as it
    // returns, before any answer from the service.
    NotificationCenter::shared().post(NotificationNames::authUserDidChange);
    EXPECT_TRUE(page->presets().isEmpty());
    EXPECT_FALSE(page->editorMode().has_value());
    ASSERT_TRUE(waitFor([this] { return !page->loading(); }));
    spin();
    ASSERT_EQ(page->presets().size(), 1);
    EXPECT_EQ(page->presets().first().id, QStringLiteral("q1"));

    // The old answer arrives: the page stays with the new account's presets.
    ASSERT_TRUE(waitFor([&] { return toggled; }));
    spin();
    ASSERT_EQ(page->presets().size(), 1);
    EXPECT_EQ(page->presets().first().id, QStringLiteral("q1"));
    // The old answer said inactive, so q1 still being active shows that nothing of it was applied.
    // Dropping it must not raise an error either.
    EXPECT_TRUE(page->presets().first().isActive);
    EXPECT_FALSE(page->error().has_value());
}

// The first argument of setPageContext says whether the page was opened directly. If so the button
// closes the window, provided there is a way to; in the other cases tested it goes back.
TEST_F(VoiceCommandsFixture, HeaderFollowsHowThePageWasOpenedAndTheLinkOpensTheDocs)
{
    openPage();
    auto* button = find<RoundSymbolButton>("headerButton");
    // isVisibleTo asks whether the button would show whenever the page does, so the result
    // reflects the button's own state and not that of the window.
    EXPECT_FALSE(button->isVisibleTo(page.get())); // nothing to go back to

    int closed = 0;
    int back = 0;
    page->setPageContext(
        true, [&] { ++closed; }, [&] { ++back; });
    EXPECT_EQ(button->symbol(), QStringLiteral("xmark"));
    EXPECT_EQ(button->toolTip(), t("common.close"));
    button->click();
    EXPECT_EQ(closed, 1);

    // Opened directly but without a way to close the window: back instead.
    page->setPageContext(true, {}, [&] { ++back; });
    button->click();
    EXPECT_EQ(back, 1);

    page->setPageContext(
        false, [&] { ++closed; }, [&] { ++back; });
    // The close action is given here too but must not be used: after the click back stands at 2
    // and closed still at 1.
    EXPECT_EQ(button->symbol(), QStringLiteral("chevron.left"));
    button->click();
    EXPECT_EQ(back, 2);
    EXPECT_EQ(closed, 1);

    FakeDesktopOpener opener(FakeDesktopOpener::Behaviour::opens);
    find<QAbstractButton>("learnMoreLink")->click();
    // The opener may run a little after the click, so the test waits for it, for up to ten
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return opener.runs() == 1; }, 10'000));
    // Only the end of the address is compared, which leaves the host free to change.
    EXPECT_TRUE(opener.addresses().first().toString().endsWith(QStringLiteral("/docs/voice-commands")));
}

// Starts one request of every kind the page can send and deletes the page before any is answered.
// Code resumed by an answer must then notice that the page is gone; touching it would be a use
// after free.
TEST_F(VoiceCommandsFixture, PageDeletedWhileItsRequestsRun)
{
    QJsonObject free = preset(QStringLiteral("f1"), QStringLiteral("go free"), true, QString());
    peer->presets = {free, preset(QStringLiteral("p1"), QStringLiteral("make it formal")),
        preset(QStringLiteral("p2"), QStringLiteral("summarize"))};
    openPage();
    // Each answer comes 100 ms late, so none can arrive while the clicks below are still being
    // made.
    const auto slow = [](QJsonObject answer) { return FakeAnswer::json(200, answer).after(100ms); };
    service.routePrefix("PUT", FakeCommandsPeer::presetsPath + QLatin1Char('/'), {slow(free)});
    service.routePrefix("PATCH", FakeCommandsPeer::presetsPath + QLatin1Char('/'),
        {slow(preset(QStringLiteral("p1"), QStringLiteral("make it formal"), false))});
    service.routePrefix(
        "DELETE", FakeCommandsPeer::presetsPath + QLatin1Char('/'), {FakeAnswer::text(204, {}).after(100ms)});
    service.route("POST", FakeCommandsPeer::presetsPath, slow(preset(QStringLiteral("p9"), QStringLiteral("new"))));
    service.route("POST", FakeCommandsPeer::testPath,
        slow(QJsonObject {{QStringLiteral("processed_text"), QStringLiteral("x")},
            {QStringLiteral("model_used"), QStringLiteral("m")}, {QStringLiteral("input_tokens"), 1},
            {QStringLiteral("output_tokens"), 1}}));
    service.route("GET", FakeCommandsPeer::presetsPath, slow(QJsonObject {}));

    find<QAbstractButton>("freePromptSave")->click();
    card(QStringLiteral("p1"))->findChild<DSSwitch*>(QStringLiteral("presetSwitch"))->click();
    card(QStringLiteral("p2"))->findChild<QAbstractButton*>(QStringLiteral("presetDelete"))->click();
    page->deleteAlert()->findChild<QPushButton*>(QStringLiteral("deleteConfirm"))->click();
    find<QPlainTextEdit>("testText")->setPlainText(QStringLiteral("a"));
    find<QPlainTextEdit>("testPrompt")->setPlainText(QStringLiteral("b"));
    find<QAbstractButton>("runTest")->click();
    page->setEditorMode(PresetEditorMode::create());
    page->editorSheet()->nameField()->setText(QStringLiteral("n"));
    page->editorSheet()->triggerField()->setText(QStringLiteral("t"));
    page->editorSheet()->saveButton()->click();
    page->hide();
    page->show(); // a load that the deletion cuts short as well
    // Six requests are open at this point: the free prompt's PUT, the PATCH, the DELETE, the two
    // POSTs and the GET from the new visit.
    page.reset();

    // Every answer arrives after the page is gone; nothing may touch it.
    ASSERT_TRUE(waitFor([this] {
        // The client outlives the page, so p9 turning up in its cache shows that the answer to the
        // create request was handled without a page.
        for (const CommandPreset& cached : commands->cachedPresets()) {
            if (cached.id == QStringLiteral("p9"))
                return true;
        }
        return false;
    }));
    ASSERT_TRUE(waitFor([this] { return service.requests("POST", FakeCommandsPeer::testPath).size() == 1; }));
    // The line above proves only that the test request was received. 250 ms exceed its 100 ms
    // delay, so its answer is delivered as well; the test passes if nothing crashes.
    QTest::qWait(250);
    spin();
}

// Links the page to dictation: a command with a prompt becomes a "custom" entry and the preset
// with the empty prompt a "free_prompt" entry. No reload takes place in between, so the saves
// themselves must have filled the cache.
TEST_F(VoiceCommandsFixture, ACommandCreatedHereIsSentWithTheNextDictation)
{
    openPage();
    find<QAbstractButton>("addCommand")->click();
    PresetEditorSheet* sheet = page->editorSheet();
    sheet->nameField()->setText(QStringLiteral("Mail"));
    sheet->triggerField()->setText(QStringLiteral("as email"));
    sheet->promptEditor()->setPlainText(QStringLiteral("Write it as an email"));
    sheet->saveButton()->click();
    ASSERT_TRUE(waitFor([this] { return !page->editorMode(); }));
    find<QLineEdit>("freePromptTrigger")->setText(QStringLiteral("free prompt"));
    find<QAbstractButton>("freePromptSave")->click();
    // Both saves have to be finished before the entries are read, because the cache learns of a
    // preset only from the service's answer.
    ASSERT_TRUE(waitFor([this] { return page->freePromptSaved(); }));

    // The recording start reads the client's cache for its "start_session".
    EXPECT_EQ(RecordingSideEffects::loadVoiceCommandEntries(),
        (QList<VoiceCommandEntry> {
            {QStringLiteral("as email"), QStringLiteral("Write it as an email"), QStringLiteral("custom")},
            {QStringLiteral("free prompt"), QString(), QStringLiteral("free_prompt")}}));
}

TEST_F(VoiceCommandsFixture, LanguageChangeRedrawsTheTextsAndKeepsWhatWasTyped)
{
    peer->presets = {preset(QStringLiteral("p1"), QStringLiteral("make it formal"))};
    openPage();
    find<QLineEdit>("freePromptTrigger")->setText(QStringLiteral("half typed"));
    find<QPlainTextEdit>("testPrompt")->setPlainText(QStringLiteral("Shout"));
    LocalizationManager::shared().setLocale(QStringLiteral("de"));
    spin();
    QStringList texts;
    // The texts are collected only after the change, since the labels are built anew and pointers
    // taken earlier would no longer be valid.
    for (DSText* text : page->findChildren<DSText*>())
        texts.append(text->text());
    EXPECT_TRUE(texts.contains(t("voiceCommands.custom")));
    // Guards the check above: if the German text equalled the English one, that check would pass
    // without any redraw.
    EXPECT_NE(t("voiceCommands.custom"), QStringLiteral("Custom commands"));
    // Neither text was saved anywhere, so the page has to carry them over from the old controls to
    // the new ones.
    EXPECT_EQ(find<QLineEdit>("freePromptTrigger")->text(), QStringLiteral("half typed"));
    EXPECT_EQ(find<QPlainTextEdit>("testPrompt")->toPlainText(), QStringLiteral("Shout"));
    EXPECT_EQ(cards().size(), 1);
    // The rebuilt controls still drive the page.
    find<QAbstractButton>("addCommand")->click();
    EXPECT_TRUE(page->editorSheet());
    // The locale is shared by the whole process. The checks in this test do not stop it when they
    // fail, so English is restored for the tests that follow.
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
}
