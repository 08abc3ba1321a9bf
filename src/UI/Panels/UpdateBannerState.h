#pragma once

#include "Services/Update/UpdateCheck.h"

#include <QObject>
#include <QStringList>

class HttpTransport;

// Whether the main window shows the update bar: asks the service when the
// window is shown and every 4 hours, and hides a dismissed version for 24
// hours. One process-wide instance; main thread only.
class UpdateBannerState : public QObject {
    Q_OBJECT
public:
    static inline const QString dismissKey = QStringLiteral("update_banner_dismissed_at");
    static inline const QString dismissedVersionKey = QStringLiteral("update_banner_dismissed_version");
    static constexpr double cooldownSeconds = 86'400;
    static constexpr double checkIntervalSeconds = 14'400;

    static UpdateBannerState& shared();
    // For tests: a state asking through transport (not owned).
    explicit UpdateBannerState(HttpTransport* transport, QObject* parent = nullptr);
    ~UpdateBannerState() override;

    bool shouldShow() const { return m_shouldShow; }
    QString latestVersion() const { return m_latestVersion; }
    QStringList releaseNotes() const { return m_releaseNotes; }

    // Checks at once and starts the 4-hour period afresh (one timer at most).
    void startPeriodicChecks();
    // Starts one check; only the newest check's answer is applied.
    void checkForUpdate();
    void dismiss();
    // Opens the download page; when it could not be opened, the notice by
    // anchor offers its address.
    void openUpdatePage(QWidget* anchor);

    // The show rule for a version, against the stored dismissal and now.
    static bool passesShowRule(const QString& version);

signals:
    void changed();

private:
    QCoro::Task<void> runCheck(quint64 generation);
    void scheduleTick();
    void apply(const UpdateCheckResponse& response);
    void setShouldShow(bool value);

    HttpTransport* m_transport;
    bool m_shouldShow = false;
    QString m_latestVersion;
    QStringList m_releaseNotes;
    quint64 m_timerId = 0;
    quint64 m_generation = 0;
};
