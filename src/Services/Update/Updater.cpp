#include "Services/Update/Updater.h"

#include "Async/Clock.h"
#include "Core/UserDefaults.h"
#include "Services/Logging/LoggingService.h"

Updater::Updater(QObject* parent) : QObject(parent) {}

void Updater::setCheckFunction(CheckFunction check)
{
    m_check = std::move(check);
    updateCanCheck();
}

void Updater::updateCanCheck()
{
    const bool canCheck = m_check && !m_checking;
    if (canCheck == m_canCheck)
        return;
    m_canCheck = canCheck;
    emit canCheckForUpdatesChanged(canCheck);
}

void Updater::checkForUpdates()
{
    if (!m_check || m_checking)
        return;
    runCheck();
}

QCoro::Task<void> Updater::runCheck()
{
    QPointer<Updater> self(this);
    m_checking = true;
    updateCanCheck();
    // A check that throws ends like one that failed: the updater must not
    // stay "checking" and refuse every later check.
    UpdateCheckResult result;
    try {
        result = co_await m_check();
    } catch (...) {
        logWarning(QStringLiteral("Update check ended with an error"), QStringLiteral("Update"));
        result = UpdateCheckResult {};
    }
    if (!self)
        co_return;
    // Only a web page is ever offered; other links are dropped.
    const QString scheme = result.downloadPage.scheme().toLower();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        result.downloadPage = QUrl();
    recordCheck();
    m_checking = false;
    updateCanCheck();
    emit checkFinished(result);
}

std::optional<QDateTime> Updater::lastUpdateCheckDate()
{
    return UserDefaults::standard().date(lastCheckDateKey);
}

void Updater::recordCheck()
{
    UserDefaults::standard().setValue(lastCheckDateKey, Clock::shared().wallNow());
}
