#pragma once

#include <QObject>

// Times the idle pill's attention nudges: while active, bursts of three
// pulses 0.4 s apart, the first burst 12 s after start and then at growing
// intervals (165 s, 210 s, … up to every 600 s). Draws nothing; burstTrigger
// rises by one at every pulse. Timers run on the shared Clock. Main thread only.
class PillAttentionController : public QObject {
    Q_OBJECT
public:
    explicit PillAttentionController(QObject* parent = nullptr);
    ~PillAttentionController() override;

    int burstTrigger() const { return m_burstTrigger; }
    bool isActive() const { return m_isActive; }
    // Does nothing while active; else waits 12 s for the first burst.
    void start();
    // Cancels the next burst; pulses already queued still arrive.
    void stop();

signals:
    void burstTriggerChanged(int value);

private:
    void scheduleNext(double delaySeconds);
    void burstStep();
    void fireBurst();

    int m_burstTrigger = 0;
    quint64 m_timer = 0;
    int m_burstCount = 0;
    bool m_isActive = false;
};
