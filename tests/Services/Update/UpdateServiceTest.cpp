/*
 * Runs an UpdateService around an Updater whose check is replaced by a coroutine the test
 * controls. Where a check is started, the coroutine waits for a Gate signal, so the state in the
 * middle of a check can be read before the signal lets it end. The result then comes back through
 * Updater::checkFinished, and the service has to allow a further check whether the coroutine
 * returned or threw.
 */
#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Services/Update/UpdateService.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QTimer>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct Gate : QObject
{
    Q_OBJECT
public:
signals:
    void open();
};

TEST(UpdateService, MirrorsTheUpdaterAndRecordsChecksWithoutDownloading)
{
    TestClock clock;
    Clock::setShared(&clock);
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-03-01T10:00:00Z"), Qt::ISODate);
    clock.setWallNow(now);
    // Overwrites a date stored earlier with an empty value, so that the expectation of no date
    // during the running check does not depend on what ran before.
    UserDefaults::standard().setValue(Updater::lastCheckDateKey, QVariant());

    auto* updater = new Updater;
    Gate gate;
    int checks = 0;
    updater->setCheckFunction([&]() -> QCoro::Task<UpdateCheckResult> {
        ++checks;
        // The counter is raised before this wait, so checks tells how many checks have started,
        // not how many have ended.
        co_await qCoro(&gate, &Gate::open);
        UpdateCheckResult r;
        r.outcome = UpdateCheckResult::Outcome::updateAvailable;
        r.latestVersion = QStringLiteral("9.9.9");
        r.downloadPage = QUrl(QStringLiteral("file:///tmp/installer.sh"));
        co_return r;
    });
    UpdateService service(updater);
    EXPECT_TRUE(service.canCheckForUpdates()); // the updater's value at once, not the placeholder

    std::optional<UpdateCheckResult> result;
    QObject::connect(updater, &Updater::checkFinished, [&](const UpdateCheckResult& r) { result = r; });
    service.checkForUpdates();
    EXPECT_FALSE(service.canCheckForUpdates());
    service.checkForUpdates(); // passed on; the running check is not started twice
    EXPECT_EQ(checks, 1);
    EXPECT_FALSE(Updater::lastUpdateCheckDate());

    emit gate.open();
    QCoreApplication::processEvents();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->latestVersion, QStringLiteral("9.9.9"));
    EXPECT_TRUE(result->downloadPage.isEmpty()); // only web pages are offered
    EXPECT_TRUE(service.canCheckForUpdates());
    EXPECT_EQ(Updater::lastUpdateCheckDate(), now);
    // The clock is a local of this test, so the shared pointer is withdrawn before the object goes
    // out of scope.
    Clock::setShared(nullptr);
}

TEST(UpdateService, ACheckThatThrowsEndsAsFailedAndAllowsTheNextCheck)
{
    UpdateService service(new Updater);
    Gate gate;
    int checks = 0;
    service.updater().setCheckFunction([&]() -> QCoro::Task<UpdateCheckResult> {
        ++checks;
        co_await qCoro(&gate, &Gate::open);
        throw std::runtime_error("endpoint unreachable");
    });
    std::optional<UpdateCheckResult> result;
    QObject::connect(&service.updater(), &Updater::checkFinished, [&](const UpdateCheckResult& r) { result = r; });

    service.checkForUpdates();
    EXPECT_FALSE(service.canCheckForUpdates());
    emit gate.open();
    QCoreApplication::processEvents();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, UpdateCheckResult::Outcome::failed);
    EXPECT_TRUE(service.canCheckForUpdates());
    service.checkForUpdates();
    EXPECT_EQ(checks, 2);
    // The second check is waiting at the gate too. Opening it lets the coroutine end while the
    // gate and the locals it captured by reference still exist.
    emit gate.open();
    QCoreApplication::processEvents();
}

TEST(UpdateService, NoCheckWithoutACheckFunction)
{
    UpdateService service(new Updater);
    EXPECT_FALSE(service.canCheckForUpdates());
    service.checkForUpdates(); // does nothing, never fails
}

} // namespace

#include "UpdateServiceTest.moc"
