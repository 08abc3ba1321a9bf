/*
 * Checks how FeedbackService turns a message into a POST, and the answer into a bool or a
 * FeedbackServiceError. The service under test talks to the fake service over HTTP, while the base
 * fixture supplies the tokens, the clock, the log lines and the refresh count. Tests replace the
 * feedback route to choose the answer, submit a message, and then check both the result and the
 * requests that arrived.
 */
#include "Services/ClientTestFixture.h"

#include <QJsonDocument>

#include "Services/Feedback/FeedbackService.h"
#include "Services/Telemetry/TelemetryService.h"
#include "support/FakeFeedbackPeer.h"

using namespace std::chrono_literals;
using Kind = FeedbackServiceError::Kind;

namespace {

// A complete answer, from which the tests derive broken ones by copying it and changing a single
// key. Its email_sent is false, so a successful submit returns false here.
const QJsonObject kAnswer {
    {QStringLiteral("status"), QStringLiteral("received")},
    {QStringLiteral("id"), QStringLiteral("fb-1")},
    {QStringLiteral("email_sent"), false},
    {QStringLiteral("created_at"), QStringLiteral("2026-03-04T05:06:07Z")},
};

// The base SetUp has to run first, because the peer is installed on its service and
// FeedbackService is built from its tokens and address.
class FeedbackServiceTest : public ClientTestFixture {
protected:
    void SetUp() override
    {
        ClientTestFixture::SetUp();
        FakeFeedbackPeer::install(service);
        feedback = std::make_unique<FeedbackService>(tokens, FeedbackService::Config {apiBase()});
    }

    // Gives the error of a failed submit, or an empty optional if there was none.
    std::optional<FeedbackServiceError> submitError(const QString& message)
    {
        return errorOf<FeedbackServiceError>(feedback->submit(message));
    }
    // Limited to POSTs on the feedback path, so other traffic does not change the counts.
    QList<FakeRequest> sent() const { return service.requests("POST", FakeFeedbackPeer::feedbackPath); }

    std::unique_ptr<FeedbackService> feedback;
};

TEST_F(FeedbackServiceTest, SendsTheTrimmedMessageWithClientInfo)
{
    const QString secret = QStringLiteral("my private feedback 4711");
    // True is the email flag in the installed peer's answer, the same value the log line below
    // shows as emailSent.
    EXPECT_TRUE(QCoro::waitFor(feedback->submit(QStringLiteral(" \n\t") + secret + QStringLiteral("  \n"))));
    ASSERT_EQ(sent().size(), 1);
    const FakeRequest request = sent().first();
    EXPECT_EQ(request.header("Authorization"), "Bearer token-1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const QJsonObject body = request.json().object();
    EXPECT_EQ(body.value(QStringLiteral("message")).toString(), secret);
    EXPECT_EQ(body.value(QStringLiteral("client")).toObject().value(QStringLiteral("platform")).toString(),
        TelemetryService::buildClientInfo().platform);
    const QString log = newLogLines();
    EXPECT_TRUE(log.contains(QStringLiteral("Sending feedback...")));
    EXPECT_TRUE(log.contains(QStringLiteral(" emailSent=true")));
    // The message is private: the log may say that feedback was sent, but not what it said.
    EXPECT_FALSE(log.contains(secret));

    // Blank: nothing is sent.
    service.clearLog();
    EXPECT_EQ(submitError(QStringLiteral(" \n\u2003 "))->kind(), Kind::invalidMessage);
    EXPECT_EQ(
        submitError(QStringLiteral(" \n\u2003 "))->errorDescription(), QStringLiteral("Введите сообщение фидбэка."));
    EXPECT_TRUE(service.requests().isEmpty());

    // Without a stored token the request has no Authorization.
    tokens->setAccessToken(std::nullopt);
    EXPECT_TRUE(QCoro::waitFor(feedback->submit(QStringLiteral("hello"))));
    // The log was cleared above and the blank messages sent nothing, so the first request is this
    // one.
    EXPECT_TRUE(sent().first().header("Authorization").isEmpty());
}

TEST_F(FeedbackServiceTest, AnswersAndTheirErrors)
{
    QJsonObject noCreatedAt = kAnswer;
    noCreatedAt.remove(QStringLiteral("created_at"));
    QJsonObject textFlag = kAnswer;
    // The text "false" in place of the boolean has to count as a decoding error, not as false.
    textFlag.insert(QStringLiteral("email_sent"), QStringLiteral("false"));
    const struct {
        const char* name;
        FakeAnswer answer;
        std::optional<Kind> kind; // none: success
        QString description;
    } cases[] = {
        {"201", FakeAnswer::json(201, kAnswer), std::nullopt, {}},
        {"missing key", FakeAnswer::json(201, noCreatedAt), Kind::decodingFailed,
            QStringLiteral("Не удалось разобрать ответ сервера.")},
        {"wrong type", FakeAnswer::json(200, textFlag), Kind::decodingFailed,
            QStringLiteral("Не удалось разобрать ответ сервера.")},
        {"500 text", FakeAnswer::text(500, "oops"), Kind::serverError, QStringLiteral("Ошибка сервера (500): oops")},
        {"500 empty", FakeAnswer::text(500, {}), Kind::serverError, QStringLiteral("Ошибка сервера (500).")},
        {"500 not UTF-8", FakeAnswer::text(500, QByteArray("\xff", 1)), Kind::serverError,
            QStringLiteral("Ошибка сервера (500).")},
        {"dropped", FakeAnswer::dropped(), Kind::transportFailed, {}},
    };
    for (const auto& c : cases) {
        // Registering the same method and path again replaces the answer of the case before.
        service.route("POST", FakeFeedbackPeer::feedbackPath, c.answer);
        if (!c.kind) {
            EXPECT_FALSE(QCoro::waitFor(feedback->submit(QStringLiteral("hello")))) << c.name;
            continue;
        }
        const auto error = submitError(QStringLiteral("hello"));
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), *c.kind) << c.name;
        // An empty description means the text is not compared, as for the dropped connection.
        if (!c.description.isEmpty()) {
            EXPECT_EQ(error->errorDescription(), c.description) << c.name;
        }
    }
    // None of these answers is a 401, so no token may have been refreshed.
    EXPECT_EQ(refreshCount, 0);
}

TEST_F(FeedbackServiceTest, A401RefreshesOnceWhenATokenIsStored)
{
    service.route("POST", FakeFeedbackPeer::feedbackPath, [](const FakeRequest& request) {
        // Accepts only token-2: the first request carries token-1 and gets 401, the refresh
        // supplies token-2, and the repeated request succeeds.
        if (request.header("Authorization") != "Bearer token-2")
            return FakeAnswer::text(401, "expired");
        return FakeAnswer::json(200, kAnswer);
    });
    EXPECT_FALSE(QCoro::waitFor(feedback->submit(QStringLiteral("hello"))));
    EXPECT_EQ(refreshCount, 1);
    ASSERT_EQ(sent().size(), 2);
    EXPECT_EQ(sent().at(1).header("Authorization"), "Bearer token-2");

    // 401 again after the refresh: serverError 401, no second refresh.
    const struct {
        const char* name;
        std::optional<QString> token;
        std::optional<AuthError> refreshFailure;
        int refreshes;
        int requests;
    } cases[] = {
        {"second 401", QStringLiteral("token-1"), std::nullopt, 1, 2},
        {"refresh fails: its failure is dropped", QStringLiteral("token-1"), AuthError::notAuthenticated(), 1, 2},
        {"no token stored: no refresh", std::nullopt, std::nullopt, 0, 1},
    };
    // The route refuses token-3 as well, so even a successful refresh now ends in a second 401.
    refreshedToken = QStringLiteral("token-3");
    for (const auto& c : cases) {
        service.clearLog();
        // Counts are per case, so the counter and the request log start from zero each time.
        refreshCount = 0;
        tokens->setAccessToken(c.token);
        refreshFailure = c.refreshFailure;
        const auto error = submitError(QStringLiteral("hello"));
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->kind(), Kind::serverError) << c.name;
        // In the failed refresh case too, the caller gets the server's 401 and not the AuthError,
        // and two requests are still expected.
        EXPECT_EQ(error->statusCode(), 401) << c.name;
        EXPECT_EQ(refreshCount, c.refreshes) << c.name;
        EXPECT_EQ(sent().size(), c.requests) << c.name;
    }
}

TEST_F(FeedbackServiceTest, TimeoutAfterFifteenSeconds)
{
    // The delay is far beyond the timeout, so the answer cannot arrive first.
    service.route("POST", FakeFeedbackPeer::feedbackPath, FakeAnswer::json(201, kAnswer).after(300s));
    // Waits until the request has arrived before the clock moves, so the advances below count
    // against a request already under way.
    auto task = startAndAwaitArrival<bool>([this] { return feedback->submit(QStringLiteral("hello")); });
    // 14,999 ms leaves the task pending; one more makes exactly 15,000 and ends it, which pins the
    // limit to the millisecond without real waiting.
    clock.advance(14'999ms);
    EXPECT_FALSE(task.isReady());
    clock.advance(1ms);
    const auto error = errorOf<FeedbackServiceError>(std::move(task));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::transportFailed);
}

} // namespace
