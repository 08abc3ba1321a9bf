/*
 * Holds the process-wide update service, which forwards user checks to its updater and republishes
 * the updater's readiness as its own property.
 */
#include "Services/Update/UpdateService.h"

UpdateService& UpdateService::shared()
{
    static UpdateService* instance = new UpdateService(new Updater());
    return *instance;
}

UpdateService::UpdateService(Updater* updater, QObject* parent) : QObject(parent), m_updater(updater)
{
    m_updater->setParent(this);
    // Mirror the updater's state, starting from its current value.
    const auto assign = [this](bool canCheck) {
        if (canCheck == m_canCheckForUpdates)
            return;
        m_canCheckForUpdates = canCheck;
        emit canCheckForUpdatesChanged(canCheck);
    };
    // Connected before the first assign(), which emits only if the updater is already ready.
    connect(m_updater, &Updater::canCheckForUpdatesChanged, this, assign);
    assign(m_updater->canCheckForUpdates());
}

void UpdateService::checkForUpdates()
{
    m_updater->checkForUpdates();
}
