#pragma once

#include "Async/Channel.h"

#include <QNetworkInformation>
#include <QObject>

#include <map>

// The process-wide answer to "is there a usable network path?". Watches
// QNetworkInformation's reachability; without a backend (or before the first
// update) the answer is "connected", so that nothing is refused for want of a
// monitor. Everything happens on the main thread.
class NetworkMonitorService : public QObject {
    Q_OBJECT
public:
    using Reachability = QNetworkInformation::Reachability;

    static NetworkMonitorService& shared();

    // A separate monitor (tests); the application uses shared().
    explicit NetworkMonitorService(QObject* parent = nullptr);
    ~NetworkMonitorService() override;

    // Starts watching once; later calls do nothing.
    void startMonitoring();
    bool isMonitoring() const { return m_isMonitoring; }

    bool isConnected() const { return m_isConnected; }
    Reachability currentPath() const { return m_currentPath; }

    // A new stream: the current flag first, then one value per change. Ends
    // only when its consumer lets it go.
    Channel<bool> connectivityStream();

    // Applies one reachability update (what the backend reports; tests call it
    // directly). Only Disconnected counts as offline: Local and Site are what
    // backends report whenever their connectivity probe fails (a captive
    // portal, a proxy, a blocked probe host) while the service may well be
    // reachable, and Unknown means the backend cannot tell.
    void applyReachability(Reachability reachability);

    static bool countsAsConnected(Reachability reachability);
    static QString statusName(Reachability reachability);

signals:
    // The answer changed (what each stream also receives).
    void connectivityChanged(bool connected);

private:
    bool m_isConnected = true;
    Reachability m_currentPath = Reachability::Online;
    bool m_isMonitoring = false;
    quint64 m_nextKey = 1;
    std::map<quint64, Channel<bool>::Continuation> m_continuations;
};
