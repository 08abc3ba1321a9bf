/*
 * Keeps one connected flag up to date and tells streams and signal listeners when it flips.
 * Updates from Qt's backend, or from a direct call, go through applyReachability(), which drops
 * those that leave the flag unchanged. Open streams are held in a map by key, and an entry is
 * removed on the main thread after its stream ends.
 */
#include "Services/Network/NetworkMonitorService.h"

#include "Async/MainThread.h"
#include "Services/Logging/LoggingService.h"

#include <QMetaEnum>
#include <QPointer>

namespace {
const QString category = QStringLiteral("Network");
}

NetworkMonitorService& NetworkMonitorService::shared()
{
    static NetworkMonitorService* instance = new NetworkMonitorService; // lives for the process
    return *instance;
}

NetworkMonitorService::NetworkMonitorService(QObject* parent)
    : QObject(parent)
{
}

// Ends the streams still open. Their termination handler does not touch the map itself but hands
// the erase to postToMainThread().
NetworkMonitorService::~NetworkMonitorService()
{
    for (auto& [key, continuation] : m_continuations)
        continuation.finish();
}

bool NetworkMonitorService::countsAsConnected(Reachability reachability)
{
    return reachability != Reachability::Disconnected;
}

QString NetworkMonitorService::statusName(Reachability reachability)
{
    const QMetaEnum meta = QMetaEnum::fromType<QNetworkInformation::Reachability>();
    const char* key = meta.valueToKey(int(reachability));
    // A value the enum does not know has no key, so its number is shown instead, for example "42".
    return key ? QString::fromLatin1(key) : QString::number(int(reachability));
}

void NetworkMonitorService::startMonitoring()
{
    if (m_isMonitoring)
        return;
    // Set before the backend is loaded and kept even if that fails, so a second call does not try
    // again.
    m_isMonitoring = true;
    QNetworkInformation* information = nullptr;
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
        information = QNetworkInformation::instance();
    if (information) {
        connect(information, &QNetworkInformation::reachabilityChanged, this,
                [this](Reachability reachability) { applyReachability(reachability); });
        // The signal reports only later changes, so the present state is applied by hand. Since
        // the flag starts as true, Online passes silently here and Disconnected is announced.
        applyReachability(information->reachability());
        logInfo(QStringLiteral("🌐 Network monitor started"), category);
    } else {
        logInfo(QStringLiteral("🌐 Network monitor started (no reachability backend: assuming connected)"), category);
    }
}

void NetworkMonitorService::applyReachability(Reachability reachability)
{
    const bool wasConnected = m_isConnected;
    m_currentPath = reachability;
    m_isConnected = countsAsConnected(reachability);
    // The path is already stored at this point: going from Online to Local updates currentPath()
    // but tells nobody, as both count as connected.
    if (m_isConnected == wasConnected)
        return;
    const QString line = QStringLiteral("🌐 Network status changed: ")
        + (m_isConnected ? QStringLiteral("CONNECTED") : QStringLiteral("DISCONNECTED")) + QStringLiteral(" (status=")
        + statusName(reachability) + QStringLiteral(")");
    if (m_isConnected)
        logInfo(line, category);
    else
        logWarning(line, category);
    for (auto& [key, continuation] : m_continuations)
        continuation.yield(m_isConnected);
    // Comes after the loop and after the flag is set, so a slot that opens a new stream does not
    // change the map while it is being walked, and isConnected() already gives the new answer.
    emit connectivityChanged(m_isConnected);
}

Channel<bool> NetworkMonitorService::connectivityStream()
{
    Channel<bool> channel;
    auto continuation = channel.continuation();
    const quint64 key = m_nextKey++;
    m_continuations.emplace(key, continuation);
    continuation.yield(m_isConnected);
    // The handler may outlive the monitor, so it holds a QPointer and the key rather than this.
    // Keys are not reused, so the erase hits only its own stream.
    const QPointer<NetworkMonitorService> self(this);
    continuation.onTermination([self, key]() {
        postToMainThread([self, key]() {
            if (self)
                self->m_continuations.erase(key);
        });
    });
    return channel;
}
