/*
 * Drives the prompt sheet against a fake HTTP server and checks what it sends, what it passes to
 * its callback and what it shows while idle, busy, failed or left early. The fixture registers one
 * CommandsService as the shared one, and open() builds a sheet over the record whose callback
 * appends to deliveries. A test scripts the answer with service.route, puts a QSignalSpy on the
 * service's network manager, applies, and lets awaitReplies run the event loop until the answer is
 * in. Route and spy have to come before the apply, since the spy counts only signals sent after
 * its creation.
 */
#include "PanelsGallery.h"
#include "Services/ClientTestFixture.h"

#include "Data/Models/TranscriptionRecord.h"
#include "Localization/LocalizationManager.h"
#include "Services/Commands/CommandsService.h"
#include "UI/Panels/AIPromptSheet.h"
#include "UI/Panels/PanelWidgets.h"
#include "support/FakeCommandsPeer.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// One call of the sheet's callback. It holds copies, because the callback receives references and
// the checks read them after the call has returned.
struct Delivery {
    CommandTestResult result;
    QString prompt;
    QString label;
};

class AIPromptSheetTest : public ClientTestFixture {
protected:
    void SetUp() override
    {
        ClientTestFixture::SetUp();
        // The failure tests compare with literal English messages, so the language is fixed before
        // any sheet is built.
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        peer = std::make_unique<FakeCommandsPeer>(service);
        commands = std::make_unique<CommandsService>(tokens, CommandsService::Config {apiBase()});
        // The sheet's constructor takes only a record and a callback, so the service reaches it
        // through this shared pointer. The pointer is raw; the unique_ptr in the fixture stays the
        // owner.
        CommandsService::setShared(commands.get());
        record = TranscriptionRecord::make(QStringLiteral("me"), QStringLiteral("first words"), QStringLiteral("s"),
            std::nullopt, 1000, 2, std::nullopt, std::nullopt, QStringLiteral("completed"), std::nullopt, std::nullopt);
    }
    void TearDown() override
    {
        // The order matters: the sheet goes while the service it used still exists, and the shared
        // pointer is cleared before commands is deleted, so it never points at a dead object.
        sheet.reset();
        CommandsService::setShared(nullptr);
        commands.reset();
        ClientTestFixture::TearDown();
    }

    AIPromptSheet* open()
    {
        // Each open starts from an empty list, which is why a test that opens twice expects one
        // delivery both times and not two.
        deliveries.clear();
        // The new sheet is built before the assignment deletes the previous one, so both exist for
        // a moment. The callback captures the fixture, not the sheet.
        sheet = std::make_unique<AIPromptSheet>(
            record, [this](const CommandTestResult& result, const QString& prompt, const QString& label) {
                deliveries.push_back({result, prompt, label});
            });
        sheet->show();
        PanelsGallery::spin();
        return sheet.get();
    }
    // Looks through the QObject children of commands for the manager. It gives null if there is
    // none, and a spy built on that would record nothing.
    QNetworkAccessManager* network() const { return commands->findChild<QNetworkAccessManager*>(); }
    // Waits until count answers (or failures) have reached the client.
    void awaitReplies(QSignalSpy& finished, int count)
    {
        // A single wait covers only the next signal, hence the loop; answers already counted by
        // the spy need no wait at all. On a timeout the ASSERT leaves this helper only, and the
        // calling test goes on to its own checks.
        while (finished.size() < count) {
            ASSERT_TRUE(finished.wait(10'000));
        }
        // The finished signal says that the reply is in, not that the sheet has dealt with it, so
        // events run once more before the caller looks.
        PanelsGallery::spin();
    }
    // Returns every selected index and not just the first, so a comparison with {0} also fails
    // when a second chip is lit, as in {0, 3}.
    QList<int> selectedChips() const
    {
        QList<int> selected;
        for (int i = 0; i < sheet->chips().size(); ++i) {
            if (sheet->chips().at(i)->isSelected())
                selected.append(i);
        }
        return selected;
    }
    static QString t(const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); }

    std::unique_ptr<FakeCommandsPeer> peer;
    std::unique_ptr<CommandsService> commands;
    std::shared_ptr<TranscriptionRecord> record;
    std::unique_ptr<AIPromptSheet> sheet;
    std::vector<Delivery> deliveries;
};

} // namespace

TEST_F(AIPromptSheetTest, ChipsFillThePromptVerbatimAndHighlightOnlyAnExactMatch)
{
    open();
    // Written out here and not taken from quickActions(), so that a changed wording or order fails
    // the test. The index of a prompt is the index of its chip.
    const QString prompts[] = {
        QStringLiteral("Summarize in 3-5 sentences"),
        QStringLiteral("Extract key points as bullet list"),
        QStringLiteral("Extract action items as a checklist"),
        QStringLiteral("Clean up this dictated text: fix grammar and punctuation, remove filler words and speech "
                       "disfluencies, keep the meaning and tone intact"),
        QStringLiteral("Rewrite in formal professional style"),
        QStringLiteral("Format as a professional email with greeting, body, and sign-off"),
        QStringLiteral("Rewrite in casual conversational style"),
        QStringLiteral("Make 50% shorter while keeping key information"),
        QStringLiteral("Translate to English"),
    };
    // An ASSERT, because the loop below indexes the chips up to 8.
    ASSERT_EQ(sheet->chips().size(), 9);
    EXPECT_EQ(sheet->chips().at(0)->text(), t("aiPrompt.summary"));
    EXPECT_TRUE(selectedChips().isEmpty());
    EXPECT_FALSE(sheet->applyButton()->isEnabled());

    // This text matches no chip, so the first click has to replace something foreign; each later
    // click replaces the prompt of the chip before it.
    sheet->setPrompt(QStringLiteral("my own words"));
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        QTest::mouseClick(sheet->chips().at(i), Qt::LeftButton);
        // Whatever the editor held is replaced; nothing is sent.
        EXPECT_EQ(sheet->prompt(), prompts[i]);
        // Comparing the whole list also proves that the chip of the previous round has lost its
        // highlight.
        EXPECT_EQ(selectedChips(), QList<int> {i});
        EXPECT_TRUE(sheet->applyButton()->isEnabled());
    }
    EXPECT_EQ(service.requestCount("POST", FakeCommandsPeer::processPath), 0);

    // One character more drops the highlight; deleting it brings it back.
    QTest::mouseClick(sheet->chips().at(0), Qt::LeftButton);
    sheet->editor()->setFocus();
    // The letter goes in at the cursor and Backspace takes out the character before the cursor, so
    // the pair restores the prompt wherever the cursor stands.
    QTest::keyClick(sheet->editor(), Qt::Key_X);
    EXPECT_TRUE(selectedChips().isEmpty());
    QTest::keyClick(sheet->editor(), Qt::Key_Backspace);
    EXPECT_EQ(selectedChips(), QList<int> {0});
    // The match does not trim: with one space added at the end, chip 0 must stay dark.
    sheet->setPrompt(prompts[0] + QLatin1Char(' '));
    EXPECT_TRUE(selectedChips().isEmpty());
}

TEST_F(AIPromptSheetTest, ApplySendsTheExactRequestAndHandsOnTheAnswer)
{
    open();
    // White space alone cannot be sent, neither by the button nor by Return.
    sheet->setPrompt(QStringLiteral("  \n\t "));
    EXPECT_FALSE(sheet->applyButton()->isEnabled());
    // A direct call goes past the disabled button, so apply() itself has to refuse a blank prompt.
    sheet->apply();
    // Return goes to the sheet and not to the editor, where it would just add a new line.
    sheet->setFocus();
    QTest::keyClick(sheet.get(), Qt::Key_Return);
    EXPECT_FALSE(sheet->isProcessing());

    // The text is read at Apply, the prompt goes out untrimmed.
    record->setText(QStringLiteral("changed after opening"));
    // The outer spaces and the newline must turn up both in the request and in the delivery. White
    // space counts for nothing when deciding whether to send, but it is kept in what is sent.
    const QString typed = QStringLiteral("  Make it shine\n");
    sheet->setPrompt(typed);
    // The delay of 100 ms keeps the request open while the checks of the busy state below run.
    service.route("POST", FakeCommandsPeer::processPath,
        FakeAnswer::json(200,
            QJsonObject {{QStringLiteral("processed_text"), QStringLiteral("Shiny.")},
                {QStringLiteral("model_used"), QStringLiteral("model-p")}, {QStringLiteral("input_tokens"), 12},
                {QStringLiteral("output_tokens"), 3}})
            .after(100ms));
    QSignalSpy finished(network(), &QNetworkAccessManager::finished);
    QTest::mouseClick(sheet->applyButton(), Qt::LeftButton);

    // Under way: chips and Apply off, the editor, Cancel and close still on.
    EXPECT_TRUE(sheet->isProcessing());
    EXPECT_FALSE(sheet->applyButton()->isEnabled());
    for (QuickActionChip* chip : sheet->chips())
        EXPECT_FALSE(chip->isEnabled());
    EXPECT_TRUE(sheet->editor()->isEnabled());
    // A read-only editor still reports itself as enabled, so both properties are needed to show
    // that typing is possible.
    EXPECT_FALSE(sheet->editor()->isReadOnly());
    EXPECT_TRUE(sheet->cancelButton()->isEnabled());
    EXPECT_TRUE(sheet->closeButton()->isEnabled());
    EXPECT_TRUE(sheet->progressRow()->isVisible());
    awaitReplies(finished, 1);

    const QList<FakeRequest> sent = service.requests("POST", FakeCommandsPeer::processPath);
    ASSERT_EQ(sent.size(), 1);
    // Comparing the whole object also catches a surplus key. The text is the one set after
    // opening: sheet and test share the record through a shared_ptr.
    EXPECT_EQ(sent[0].json().object(),
        (QJsonObject {{QStringLiteral("text"), QStringLiteral("changed after opening")},
            {QStringLiteral("prompt"), typed}, {QStringLiteral("model_preference"), QStringLiteral("premium")}}));
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer token-1");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].result.processedText, QStringLiteral("Shiny."));
    EXPECT_EQ(deliveries[0].result.modelUsed, QStringLiteral("model-p"));
    // The answer carries no total; 12 input and 3 output tokens make 15.
    EXPECT_EQ(deliveries[0].result.totalTokens(), 15);
    EXPECT_EQ(deliveries[0].prompt, typed);
    EXPECT_EQ(deliveries[0].label, t("aiPrompt.custom"));
    // The sheet is hidden but not deleted, as the fixture still owns it, so its result can be read
    // afterwards.
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Accepted);

    // A chip's prompt is labelled the same.
    open();
    // Index 8 is the last chip, the translation prompt. The route set above is still in force and
    // answers this request too.
    sheet->chooseQuickAction(8);
    QSignalSpy again(network(), &QNetworkAccessManager::finished);
    sheet->setFocus();
    QTest::keyClick(sheet.get(), Qt::Key_Return);
    awaitReplies(again, 1);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].prompt, QStringLiteral("Translate to English"));
    EXPECT_EQ(deliveries[0].label, t("aiPrompt.custom"));
    // The service keeps the first request in its list as well, so the newest one is taken from the
    // end.
    EXPECT_EQ(service.requests("POST", FakeCommandsPeer::processPath)
                  .last()
                  .json()
                  .object()
                  .value(QStringLiteral("prompt"))
                  .toString(),
        QStringLiteral("Translate to English"));
}

TEST_F(AIPromptSheetTest, FailuresShowInTheBannerAndKeepThePrompt)
{
    // Three kinds of failure: an HTTP error status, no token at all, and a status 200 whose
    // processed_text is the number 5 instead of a string.
    const struct {
        const char* name;
        FakeAnswer answer;
        std::optional<QString> token; // none: signed out
        QString description;
    } cases[] = {
        {"server error with detail",
            FakeAnswer::json(500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("boom")}}),
            QStringLiteral("token-1"), QStringLiteral("Server error (500): boom")},
        {"signed out", FakeAnswer::json(200, QJsonObject {}), std::nullopt,
            QStringLiteral("Not authenticated. Please sign in.")},
        {"undecodable answer", FakeAnswer::json(200, QJsonObject {{QStringLiteral("processed_text"), 5}}),
            QStringLiteral("token-1"), QStringLiteral("Failed to decode response. ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for every row, because the signed-out row leaves no token behind for the one
        // after it.
        tokens->setAccessToken(c.token);
        service.route("POST", FakeCommandsPeer::processPath, c.answer);
        open();
        sheet->chooseQuickAction(1);
        QSignalSpy finished(network(), &QNetworkAccessManager::finished);
        sheet->apply();
        // Without a token no reply is expected, and waiting for one would run into the 10 s
        // timeout and fail. The qWaitFor below covers both situations.
        if (c.token)
            awaitReplies(finished, 1);
        ASSERT_TRUE(QTest::qWaitFor([this] { return !sheet->isProcessing(); }, 10'000));

        // An ASSERT, since the optional is dereferenced in the lines that follow.
        ASSERT_TRUE(sheet->error());
        const QString expected = QStringLiteral("Processing failed: ") + c.description;
        // Only the start is compared: the decoding message goes on after "response. " with details
        // that the table leaves open.
        EXPECT_TRUE(sheet->error()->startsWith(expected)) << sheet->error()->toStdString();
        EXPECT_EQ(sheet->errorText()->text(), *sheet->error());
        EXPECT_TRUE(sheet->errorBanner()->isVisible());
        EXPECT_FALSE(sheet->progressRow()->isVisible());
        EXPECT_TRUE(deliveries.empty());
        EXPECT_TRUE(sheet->isVisible());
        // The prompt and its highlight stay; Apply is there for another try.
        EXPECT_EQ(sheet->prompt(), AIPromptSheet::quickActions()[1].prompt);
        EXPECT_EQ(selectedChips(), QList<int> {1});
        EXPECT_TRUE(sheet->applyButton()->isEnabled());
    }

    // A new Apply removes the banner at once, before its answer.
    tokens->setAccessToken(QStringLiteral("token-1"));
    // The sheet of the last row is still open with its error and its prompt, so this apply is a
    // retry. The delay leaves time to see the banner gone, and the empty body gives a message
    // without detail: "(500)." and not "(500): boom".
    service.route("POST", FakeCommandsPeer::processPath, FakeAnswer::text(500, "").after(100ms));
    QSignalSpy finished(network(), &QNetworkAccessManager::finished);
    sheet->apply();
    EXPECT_FALSE(sheet->error());
    EXPECT_FALSE(sheet->errorBanner()->isVisible());
    awaitReplies(finished, 1);
    // With value_or, a missing error shows up as a failed comparison with an empty string and not
    // as access to an empty optional.
    EXPECT_EQ(sheet->error().value_or(QString()).toStdString(), "Processing failed: Server error (500).");
}

TEST_F(AIPromptSheetTest, LeavingAbandonsTheRequestAndDropsItsLateAnswer)
{
    // Each entry takes the sheet as an argument, because every round opens a new one.
    const struct {
        const char* name;
        std::function<void(AIPromptSheet&)> leave;
    } ways[] = {
        {"Cancel", [](AIPromptSheet& s) { QTest::mouseClick(s.cancelButton(), Qt::LeftButton); }},
        {"close button", [](AIPromptSheet& s) { QTest::mouseClick(s.closeButton(), Qt::LeftButton); }},
        {"Escape", [](AIPromptSheet& s) { QTest::keyClick(&s, Qt::Key_Escape); }},
        {"window closed", [](AIPromptSheet& s) { s.close(); }},
    };
    // Two answers times four ways make eight rounds. A late good answer could show as a delivery,
    // a late failure as an error, so both lists of checks need both kinds.
    for (const bool failing : {false, true}) {
        for (const auto& way : ways) {
            SCOPED_TRACE(std::string(way.name) + (failing ? ", failing answer" : ", good answer"));
            service.route("POST", FakeCommandsPeer::processPath,
                failing ? FakeAnswer::json(500, QJsonObject {}).after(100ms)
                        : FakeAnswer::json(200,
                            QJsonObject {{QStringLiteral("processed_text"), QStringLiteral("late")},
                                {QStringLiteral("model_used"), QStringLiteral("m")},
                                {QStringLiteral("input_tokens"), 1}, {QStringLiteral("output_tokens"), 1}})
                              .after(100ms));
            open();
            sheet->chooseQuickAction(0);
            QSignalSpy arrived(&service, &FakeService::requestReceived);
            QSignalSpy finished(network(), &QNetworkAccessManager::finished);
            sheet->apply();
            // Leaving only after the server has the request makes sure that there is something to
            // abandon; the 100 ms delay holds the answer back until then.
            ASSERT_TRUE(arrived.wait(10'000));
            way.leave(*sheet);
            EXPECT_FALSE(sheet->isVisible());
            EXPECT_EQ(sheet->result(), QDialog::Rejected);
            EXPECT_FALSE(sheet->isProcessing());
            // The checks after this line mean something only once the request has ended and its
            // handlers have had their chance to run.
            awaitReplies(finished, 1);
            EXPECT_TRUE(deliveries.empty());
            EXPECT_FALSE(sheet->error());
        }
    }

    // A sheet deleted on close (as the record page shows it) while its
    // request runs: the answer finds nobody.
    open();
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    // With WA_DeleteOnClose Qt deletes the sheet, so the unique_ptr has to give it up or it would
    // be deleted twice. From here on the fixture's sheet is null, and helpers such as
    // selectedChips() must not be called.
    QPointer<AIPromptSheet> guard(sheet.release());
    guard->chooseQuickAction(0);
    QSignalSpy arrived(&service, &FakeService::requestReceived);
    QSignalSpy finished(network(), &QNetworkAccessManager::finished);
    // The route from the loop's last round still applies, so the answer is a 500 after 100 ms.
    guard->apply();
    ASSERT_TRUE(arrived.wait(10'000));
    guard->reject();
    // The deletion happens in the event loop; the QPointer turns null when it is done, and only
    // then is the answer awaited.
    ASSERT_TRUE(QTest::qWaitFor([&guard] { return guard.isNull(); }, 10'000));
    awaitReplies(finished, 1);
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(AIPromptSheetTest, Gallery)
{
    const auto build = [this](const std::function<void(AIPromptSheet&)>& prepare) {
        // A factory, since render needs a new sheet for each appearance. It captures prepare by
        // value, because the reference given to build ends with that call while the factory is
        // used later.
        return [this, prepare]() -> QWidget* {
            auto* s = new AIPromptSheet(record, [](const CommandTestResult&, const QString&, const QString&) {});
            s->show();
            prepare(*s);
            PanelsGallery::spin();
            return s;
        };
    };
    PanelsGallery::render(QStringLiteral("ai-sheet-idle"), build([](AIPromptSheet&) {}));
    PanelsGallery::render(QStringLiteral("ai-sheet-chip"), build([](AIPromptSheet& s) { s.chooseQuickAction(3); }));
    // The two requests (light, dark) end before the next state.
    service.route("POST", FakeCommandsPeer::processPath, FakeAnswer::json(500, QJsonObject {}).after(200ms));
    // Created before render, so that it counts the requests of both sheets; a later spy could miss
    // one and leave awaitReplies waiting for a second.
    QSignalSpy finished(network(), &QNetworkAccessManager::finished);
    PanelsGallery::render(QStringLiteral("ai-sheet-loading"), build([](AIPromptSheet& s) {
        s.chooseQuickAction(0);
        s.apply();
    }));
    awaitReplies(finished, 2);
    service.route("POST", FakeCommandsPeer::processPath,
        FakeAnswer::json(422,
            QJsonObject {{QStringLiteral("detail"),
                QStringLiteral("The text is too long for this model. Shorten the record or choose a shorter "
                               "instruction and try again.")}}));
    PanelsGallery::render(QStringLiteral("ai-sheet-failed"), build([](AIPromptSheet& s) {
        s.setPrompt(QStringLiteral("Write it as a haiku"));
        s.apply();
        // Holds the factory back until the failure has arrived; otherwise the picture could show
        // the busy state.
        EXPECT_TRUE(QTest::qWaitFor([&s] { return !s.isProcessing(); }, 10'000));
    }));
}
