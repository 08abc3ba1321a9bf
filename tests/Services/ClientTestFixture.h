#pragma once

// What the tests of the service's HTTP clients share: the test peer with its
// certificate trusted, a test clock, an in-memory token storage holding
// "token-1", and a scripted token refresh that counts its runs.

#include <gtest/gtest.h>

#include <QFile>
#include <QSignalSpy>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <optional>

#include "Async/Clock.h"
#include "Services/Auth/AuthError.h"
#include "Services/Auth/InMemoryTokenStorage.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Network/AccessTokenRefresh.h"
#include "Services/Network/TlsTrust.h"
#include "support/FakeService.h"

class ClientTestFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start()) << service.errorString().toStdString();
        ASSERT_EQ(installTrustedCertificatesFromFile(service.caFilePath()), 1);
        Clock::setShared(&clock);
        tokens->setAccessToken(QStringLiteral("token-1"));
        AccessTokenRefresh::setShared([this]() -> QCoro::Task<void> {
            ++refreshCount;
            if (refreshFailure)
                throw *refreshFailure;
            tokens->setAccessToken(refreshedToken);
            co_return;
        });
        logStart = logFileText().size();
    }

    void TearDown() override
    {
        AccessTokenRefresh::setShared({});
        Clock::setShared(nullptr);
    }

    QString apiBase() const { return service.baseUrl() + QStringLiteral("/api/v1"); }

    // Runs a task to its end and hands back what it threw (none when it did
    // not). QCoro::waitFor never returns from a task that throws, so the task
    // is awaited inside a coroutine that catches.
    template <typename T> static std::exception_ptr failureOf(QCoro::Task<T> task)
    {
        struct Caught {
            std::exception_ptr error;
        };
        auto runner = [](QCoro::Task<T> awaited) -> QCoro::Task<Caught> {
            try {
                co_await std::move(awaited);
            } catch (...) {
                co_return Caught {std::current_exception()};
            }
            co_return Caught {};
        };
        return QCoro::waitFor(runner(std::move(task))).error;
    }

    // The error of type E that the task threw; fails the test for anything else.
    template <typename E, typename T> static std::optional<E> errorOf(QCoro::Task<T> task)
    {
        const std::exception_ptr failure = failureOf(std::move(task));
        if (!failure) {
            ADD_FAILURE() << "the call succeeded";
            return std::nullopt;
        }
        try {
            std::rethrow_exception(failure);
        } catch (const E& error) {
            return error;
        } catch (...) {
            ADD_FAILURE() << "the call failed with another error";
        }
        return std::nullopt;
    }

    // Starts a task and returns once the peer has received its request.
    template <typename T> QCoro::Task<T> startAndAwaitArrival(std::function<QCoro::Task<T>()> start)
    {
        QSignalSpy arrived(&service, &FakeService::requestReceived);
        QCoro::Task<T> task = start();
        EXPECT_TRUE(arrived.wait(10'000));
        return task;
    }

    static QString logFileText()
    {
        LoggingService::shared().flush();
        const std::optional<QString> path = LoggingService::shared().logFilePath();
        if (!path)
            return {};
        QFile file(*path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll());
    }
    QString newLogLines() const { return logFileText().mid(logStart); }

    FakeService service;
    TestClock clock;
    std::shared_ptr<InMemoryTokenStorage> tokens = std::make_shared<InMemoryTokenStorage>();
    int refreshCount = 0;
    std::optional<QString> refreshedToken = QStringLiteral("token-2");
    std::optional<AuthError> refreshFailure;
    qsizetype logStart = 0;
};
