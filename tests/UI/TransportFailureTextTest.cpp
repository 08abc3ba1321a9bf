// What every screen that reports a failed exchange with the service shows: its
// own prefix and a sentence in the interface language, never the transport's
// code ("network 2"), an HTTP status or Qt's English error text.
#include "Services/ClientTestFixture.h"

#include "Async/TaskHandle.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Features/Recording/RecordingState.h"
#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthService.h"
#include "Services/Commands/CommandsService.h"
#include "Services/Feedback/FeedbackService.h"
#include "Services/Network/NetworkFailure.h"
#include "Services/Sync/SyncAPIClient.h"
#include "Services/Transcription/OnboardingWebSocketClient.h"
#include "Services/Transcription/TranscriptionFileClient.h"
#include "Services/Transcription/WebSocketService.h"
#include "UI/Panels/AIPromptSheet.h"
#include "UI/Panels/PanelWidgets.h"
#include "UI/VoiceCommands/VoiceCommandsView.h"
#include "support/FakeAuthPeer.h"
#include "support/FakeCommandsPeer.h"
#include "support/FakeTranscriptionPeer.h"

#include <QLabel>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace std::chrono_literals;

namespace {

// Gives each row a fake service to fail against. The service, its tokens, the test clock and
// errorOf come from the base fixture; the two helpers below turn a route into a silent or a cut
// connection and return the error the client threw.
class TransportFailureTextTest : public ClientTestFixture {
protected:
    void SetUp() override
    {
        // The base goes first: the peer and the commands service are built from its service and
        // tokens.
        ClientTestFixture::SetUp();
        transcription = std::make_unique<FakeTranscriptionPeer>(service);
        commands = std::make_unique<CommandsService>(tokens, CommandsService::Config {apiBase()});
        // The voice-command page and the prompt sheet are not handed a commands service, so this
        // one is offered to them through the shared slot.
        CommandsService::setShared(commands.get());
    }
    void TearDown() override
    {
        // Cleared before the object is destroyed, or the shared pointer would dangle.
        CommandsService::setShared(nullptr);
        commands.reset();
        // The locale is process-wide and the rows leave it on the last language they used.
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
        ClientTestFixture::TearDown();
    }

    static QString t(const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); }

    // Routes path to an answer that never comes, and runs the task while the
    // test clock runs on, so that the request's own time limit ends it.
    template <typename E, typename T> std::optional<E> unanswered(const QByteArray& method, const QString& path,
        std::function<QCoro::Task<T>()> call)
    {
        // Nobody else holds this gate, so nothing can open it and the answer stays held.
        service.route(method, path, FakeAnswer::json(200, QJsonObject {}).heldBy(std::make_shared<FakeGate>()));
        QTimer ticker;
        // Five seconds of test time pass in each ten real milliseconds: a limit of 60 s, for
        // example, would be reached after 12 ticks, about 120 ms.
        QObject::connect(&ticker, &QTimer::timeout, [this] { clock.advance(std::chrono::seconds(5)); });
        ticker.start(10);
        // Callers name both E and T, since T cannot be deduced from a lambda that still has to
        // become a std::function.
        return errorOf<E>(call());
    }
    // Routes path to an answer that cuts the connection off.
    template <typename E, typename T> std::optional<E> dropped(const QByteArray& method, const QString& path,
        std::function<QCoro::Task<T>()> call)
    {
        // The cut ends the request by itself, so the test clock need not move here.
        service.route(method, path, FakeAnswer::dropped());
        return errorOf<E>(call());
    }

    std::unique_ptr<FakeTranscriptionPeer> transcription;
    std::unique_ptr<CommandsService> commands;
};

// Each row sets a language, provokes one real failure in a client or widget and compares the text
// that comes out with the sentence for that kind of failure. To add a screen, write a function
// that returns its text and give it a row.
TEST_F(TransportFailureTextTest, EveryScreenShowsItsPrefixAndASentenceInTheInterfaceLanguage)
{
    struct Row {
        const char* screen;
        const char* locale;
        QString prefix; // a key of the string table, or the literal text that comes first
        // Only the expected outcome: it is not passed to the client, so the row's function must
        // cause a failure that the client itself sorts under this kind.
        NetworkFailure meaning;
        std::function<QString()> shown;
    };
    // These functions only run inside the loop at the end, after the row's language is set, so the
    // clients and widgets they build start out in that language.
    const auto feedbackLine = [this]() -> QString {
        FeedbackService feedback(tokens, FeedbackService::Config {apiBase()});
        const auto error = unanswered<FeedbackServiceError, bool>(
            "POST", QStringLiteral("/api/v1/feedback"), [&] { return feedback.submit(QStringLiteral("hello")); });
        // Without an error the text is empty. That passes an empty prefix but fails the search for
        // the sentence, so a request that wrongly succeeds is still noticed.
        return error ? error->errorDescription() : QString();
    };
    const auto voiceCommandPage = [this]() -> QString {
        service.route("GET", FakeCommandsPeer::presetsPath, FakeAnswer::dropped());
        VoiceCommandsView page;
        page.show();
        // Waits for the error as well as for the end of loading, since not loading alone would
        // also fit a page that has not begun.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !page.loading() && page.error(); }, 10'000));
        // Reads the label the user sees rather than the page's error value.
        const auto* banner = page.findChild<QLabel*>(QStringLiteral("errorText"));
        return banner ? banner->text() : QString();
    };
    const auto accountDeletion = [this]() -> QString {
        AuthService auth(tokens,
            AuthService::Config {service.baseUrl() + QStringLiteral("/auth"), apiBase(), QStringLiteral("murmelo"),
                FakeAuthPeer::redirectUri, FakeAuthPeer::clientId});
        const auto error = dropped<AuthTransportError, void>(
            "DELETE", QStringLiteral("/api/v1/users/me"), [&] { return auth.deleteAccount(); });
        // what() hands over bytes; reading them as UTF-8 keeps any accents of the French sentence.
        return error ? QString::fromUtf8(error->what()) : QString();
    };
    const auto syncStatus = [this]() -> QString {
        SyncAPIClient sync(apiBase(), tokens);
        const auto error = unanswered<SyncAPIError, SyncKeyResponse>(
            "GET", QStringLiteral("/api/v1/sync/key"), [&] { return sync.getEncryptionKey(); });
        return error ? error->errorDescription() : QString();
    };
    const auto speakerDetection = [this]() -> QString {
        TranscriptionFileClient files(tokens, [this] { return QUrl(apiBase()); });
        // The id at the end of the route has to match the one given to pollDiarization, or the
        // request would miss the dropped answer.
        const auto error = dropped<TranscriptionTransportError, std::optional<DiarizationPollResponse>>("GET",
            QStringLiteral("/api/v1/transcription/diarization/task-1"),
            [&] { return files.pollDiarization(QStringLiteral("task-1")); });
        return error ? error->errorDescription() : QString();
    };
    const auto aiPromptSheet = [this]() -> QString {
        // The route is in place before the sheet can send anything to it.
        service.route("POST", FakeCommandsPeer::processPath, FakeAnswer::dropped());
        const auto record = TranscriptionRecord::make(QStringLiteral("me"), QStringLiteral("first words"),
            QStringLiteral("s"), std::nullopt, 1000, 2, std::nullopt, std::nullopt, QStringLiteral("completed"),
            std::nullopt, std::nullopt);
        AIPromptSheet sheet(record, [](const CommandTestResult&, const QString&, const QString&) {});
        sheet.show();
        sheet.chooseQuickAction(1);
        sheet.apply();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet.isProcessing() && sheet.error(); }, 10'000));
        return sheet.errorText()->text();
    };
    const auto onboardingTestDictation = [this]() -> QString {
        FakeWebSocketRoute refused;
        refused.refuseStatus = 503;
        service.webSocketRoute(FakeTranscriptionPeer::onboardingPath, refused);
        OnboardingWebSocketClient client(QUrl(QStringLiteral("wss://") + service.host()), nullptr);
        QString message;
        // This client reports the refusal through the callback, not by an exception, so the text
        // is collected here.
        client.onError = [&](const QString& text) { message = text; };
        bool connected = false;
        TaskHandle::start([&](CancellationToken) -> QCoro::Task<void> {
            co_await client.connect(QStringLiteral("token-1"), QStringLiteral("en"));
            // Says only that connect() has returned, which it does although the upgrade was
            // refused. The wait below needs this and the message.
            connected = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return connected && !message.isEmpty(); }, 10'000));
        return message;
    };
    const auto pill = [this]() -> QString {
        transcription->refuseLiveUpgrades(503);
        WebSocketService live(WebSocketService::Config {
            QUrl(QStringLiteral("wss://") + service.host() + FakeTranscriptionPeer::livePath), tokens, std::nullopt});
        std::optional<WebSocketError> failure;
        bool done = false;
        TaskHandle::start([&](CancellationToken) -> QCoro::Task<void> {
            try {
                co_await live.connect(CancellationToken {});
            } catch (const WebSocketError& e) {
                // Copied out of the task so that the code after the wait can read it.
                failure = e;
            }
            // Set on success too, so that the wait ends either way; the missing failure then
            // yields an empty text.
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10'000));
        live.disconnect();
        if (!failure)
            return {};
        RecordingState state;
        // The state is put together by hand from the client's error. Only the cause goes in,
        // because the pill adds its own prefix; a cause with the same prefix would be counted
        // twice below.
        state.status = RecordingState::Status::error(RecordingError::connectionFailed(failure->causeDescription()));
        return state.pillState().text;
    };

    const Row rows[] = {
        {"settings feedback line", "en", {}, NetworkFailure::noAnswer, feedbackLine},
        {"voice-command page", "en", {}, NetworkFailure::interrupted, voiceCommandPage},
        {"account deletion", "fr", {}, NetworkFailure::interrupted, accountDeletion},
        {"sync status", "de", QStringLiteral("Network error: "), NetworkFailure::noAnswer, syncStatus},
        {"record page speaker detection", "en", {}, NetworkFailure::interrupted, speakerDetection},
        {"AI prompt sheet", "ja", QStringLiteral("aiPrompt.failedPrefix"), NetworkFailure::interrupted, aiPromptSheet},
        {"onboarding test dictation", "de", {}, NetworkFailure::serviceFailed,
            onboardingTestDictation},
        {"pill", "de", QStringLiteral("error.connectionFailed"), NetworkFailure::serviceFailed, pill},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.screen) + " in " + row.locale);
        // Comes before both the expected sentence and the shown text, as each is read in the
        // language current at that moment.
        LocalizationManager::shared().setLocale(QString::fromLatin1(row.locale));
        const QString sentence = networkFailureDescription(row.meaning);
        // If the expected sentence were the general one, a failure sorted under the wrong kind
        // could pass unnoticed.
        ASSERT_NE(sentence, networkFailureDescription(NetworkFailure::other));
        const QString shown = row.shown();
        // A prefix of the string table ("%@" stands where the cause goes), or a literal one.
        const QString prefix = row.prefix.contains(QLatin1Char('.'))
            ? LocalizationManager::shared().t(row.prefix).section(QStringLiteral("%@"), 0, 0)
            : row.prefix;
        // A dot decides how the prefix is read: "error.connectionFailed" is looked up and cut at
        // "%@", while "Network error: " has none and is taken literally, in English even in the
        // German row. An empty prefix always passes here.
        EXPECT_TRUE(shown.startsWith(prefix)) << shown.toStdString();
        // Said once: the cause does not bring a prefix of its own.
        if (!prefix.isEmpty()) {
            // Trimmed, so that a repeat without the trailing blank counts too.
            EXPECT_EQ(shown.count(prefix.trimmed()), 1) << shown.toStdString();
        }
        // Searches behind the prefix only, since the prefix itself may speak of a failed
        // connection.
        EXPECT_FALSE(shown.mid(prefix.size()).contains(QLatin1String("Connection failed"))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(sentence)) << shown.toStdString() << "\nwanted: " << sentence.toStdString();
        // The search minds case and the trailing blanks: "network 2" is caught, while the allowed
        // prefix "Network error: " is not.
        for (const char* raw : {"network ", "timeout ", "HTTP ", "Remote host closed", "Operation canceled",
                 "processHandshake", "refused the connection", "Connection closed", "Connection lost"})
            EXPECT_FALSE(shown.contains(QLatin1String(raw))) << shown.toStdString();
    }
}

} // namespace
