/*
 * Decides when the update bar shows, from the service's answer and a dismissal kept in
 * UserDefaults. Each check takes a new generation number and runs as a coroutine; an answer goes
 * through apply and the show rule, and changed tells listeners to read the getters again. A timer
 * that rebooks itself repeats the checks. The stored dismissal is read afresh for each offered
 * version, so an answer that arrives after dismiss() respects it too.
 */
#include "UI/Panels/UpdateBannerState.h"

#include "Async/Clock.h"
#include "Core/ServerEnvironment.h"
#include "Core/SystemLog.h"
#include "Core/UserDefaults.h"
#include "Services/Update/Updater.h"
#include "UI/Panels/DesktopOpening.h"

#include <QPointer>

UpdateBannerState& UpdateBannerState::shared()
{
    static auto* transport = new HttpTransport(QUrl(ServerEnvironment::apiBaseURL()));
    static auto* instance = new UpdateBannerState(transport);
    return *instance;
}

UpdateBannerState::UpdateBannerState(HttpTransport* transport, QObject* parent)
    : QObject(parent)
    , m_transport(transport)
{
}

UpdateBannerState::~UpdateBannerState()
{
    if (m_timerId)
        Clock::shared().cancelScheduled(m_timerId);
}

void UpdateBannerState::startPeriodicChecks()
{
    checkForUpdate();
    if (m_timerId)
        Clock::shared().cancelScheduled(m_timerId);
    scheduleTick();
}

void UpdateBannerState::scheduleTick()
{
    const auto interval = std::chrono::milliseconds(qint64(checkIntervalSeconds * 1000));
    // Fires once: the tick clears the spent id first, so that 0 keeps meaning there is nothing to
    // cancel, then checks and books the next tick 14,400,000 ms later.
    m_timerId = Clock::shared().schedule(interval, this, [this] {
        m_timerId = 0;
        checkForUpdate();
        scheduleTick();
    });
}

void UpdateBannerState::checkForUpdate()
{
    runCheck(++m_generation);
}

QCoro::Task<void> UpdateBannerState::runCheck(quint64 generation)
{
    QPointer<UpdateBannerState> self(this);
    const UpdateCheck::Outcome outcome = co_await UpdateCheck::run(*m_transport);
    // A slower earlier check must not overwrite what a later one found.
    if (!self)
        co_return;
    // Comes before the tests below, so overtaken and failed checks are recorded as well.
    Updater::recordCheck();
    if (generation != m_generation)
        co_return;
    // A failure is only logged; the bar stays as it was.
    if (const auto* failed = std::get_if<UpdateCheck::Failed>(&outcome))
        systemLog(QStringLiteral("[UpdateBanner] Check failed: ") + failed->description);
    else if (const auto* response = std::get_if<UpdateCheckResponse>(&outcome))
        apply(*response);
}

void UpdateBannerState::apply(const UpdateCheckResponse& response)
{
    if (!response.updateAvailable) {
        setShouldShow(false);
        return;
    }
    m_latestVersion = response.latestVersion;
    m_releaseNotes = response.releaseNotes;
    m_shouldShow = passesShowRule(response.latestVersion);
    // Emitted even when the flag is unchanged, as the version or the notes may differ.
    emit changed();
}

bool UpdateBannerState::passesShowRule(const QString& version)
{
    const UserDefaults& defaults = UserDefaults::standard();
    const double dismissedAt = defaults.doubleValue(dismissKey);
    const std::optional<QString> dismissedVersion = defaults.string(dismissedVersionKey);
    if (dismissedVersion && *dismissedVersion == version && dismissedAt > 0) {
        const double now = double(Clock::shared().wallNow().toMSecsSinceEpoch()) / 1000.0;
        // A version dismissed at 1,000,000 s is still hidden at 1,086,400 s, because 86,400 is not
        // more than the cooldown; after that, the next check can show it.
        return now - dismissedAt > cooldownSeconds;
    }
    return true;
}

void UpdateBannerState::dismiss()
{
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setValue(dismissKey, double(Clock::shared().wallNow().toMSecsSinceEpoch()) / 1000.0);
    defaults.setValue(dismissedVersionKey, m_latestVersion);
    setShouldShow(false);
}

void UpdateBannerState::openUpdatePage(QWidget* anchor)
{
    const QUrl page = UpdateCheck::downloadPage();
    if (page.isValid())
        DesktopOpening::openPage(page, anchor);
}

void UpdateBannerState::setShouldShow(bool value)
{
    if (value == m_shouldShow)
        return;
    m_shouldShow = value;
    emit changed();
}
