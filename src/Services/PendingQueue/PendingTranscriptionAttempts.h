#pragma once

#include <QHash>
#include <QObject>
#include <QString>

// Which recordings waiting on disk the pending queue is sending to the service
// right now, for the screens that tell whether a recording is being
// transcribed or waits. Main thread only.
class PendingTranscriptionAttempts : public QObject {
    Q_OBJECT
public:
    static PendingTranscriptionAttempts& shared();

    bool isRunning(const QString& pendingAudioId) const { return m_running.value(pendingAudioId) > 0; }

    // Marks one recording as being sent for as long as it lives.
    class Running {
    public:
        explicit Running(QString pendingAudioId);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        QString m_id;
    };

signals:
    // An attempt on this recording began or ended.
    void changed(const QString& pendingAudioId);

private:
    QHash<QString, int> m_running;
};
