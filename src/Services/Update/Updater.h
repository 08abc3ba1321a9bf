#pragma once

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QUrl>

#include <functional>
#include <optional>

// What one update check found out. Nothing is ever downloaded or installed:
// a newer version is offered as a link to its download page.
struct UpdateCheckResult
{
    enum class Outcome { upToDate, updateAvailable, failed };
    Outcome outcome = Outcome::failed;
    QString latestVersion;
    QUrl downloadPage; // http(s) only; empty otherwise
};

// The update checker behind the update service: whether a check may start
// now, a user-started check, and the time of the last check (kept in the
// user defaults for the About page). The question itself is asked by a check
// function that the application installs (the service's update endpoint).
class Updater : public QObject
{
    Q_OBJECT
public:
    using CheckFunction = std::function<QCoro::Task<UpdateCheckResult>()>;

    static inline const QString lastCheckDateKey = QStringLiteral("updateLastCheckDate");

    explicit Updater(QObject* parent = nullptr);

    void setCheckFunction(CheckFunction check);
    // True while a check function is installed and no check is running.
    bool canCheckForUpdates() const { return m_canCheck; }
    // Starts a check unless one is running; the result arrives through
    // checkFinished(), which the interface shows.
    void checkForUpdates();

    // The last check's time, when one is recorded.
    static std::optional<QDateTime> lastUpdateCheckDate();
    // Records now as the time of the last check: every check the program
    // makes (the user's and the main window's periodic one) ends here.
    static void recordCheck();

signals:
    void canCheckForUpdatesChanged(bool canCheck);
    void checkFinished(const UpdateCheckResult& result);

private:
    QCoro::Task<void> runCheck();
    void updateCanCheck();

    CheckFunction m_check;
    bool m_checking = false;
    bool m_canCheck = false;
};
