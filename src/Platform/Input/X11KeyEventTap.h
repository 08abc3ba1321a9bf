#pragma once

#include "Platform/Input/KeyEventTap.h"

#include <QObject>
#include <QSet>

#include <memory>

class QSocketNotifier;
typedef struct _XDisplay Display;

// The X11 keyboard listener: a dedicated display connection selecting XInput2
// raw key events on the root window, read through a socket notifier. Raw
// events carry neither modifier state nor repeat marks, so held keys are
// tracked here. Keys that must not reach the focused application are taken
// with passive grabs (also under Num Lock and Caps Lock).
class X11KeyEventTap : public QObject, public KeyEventTap
{
    Q_OBJECT
public:
    explicit X11KeyEventTap(QObject* parent = nullptr);
    ~X11KeyEventTap() override;

    bool install(Handler handler, const QList<KeyGrab>& grabs) override;
    void remove() override;
    void setEnabled(bool enabled) override;
    bool isInstalled() const override { return m_display != nullptr; }
    QList<KeyGrab> takenGrabs() const override { return m_takenGrabs; }
    std::optional<bool> probeTaken(const KeyGrab& grab) const override;

private:
    void readEvents();
    void handleRawKey(int x11KeyCode, bool press, quint64 time);
    quint64 currentFlags() const;
    void applyGrabs(bool grab);
    unsigned int numLockMask() const;

    Display* m_display = nullptr;
    int m_xiOpcode = -1;
    QSet<int> m_masterDevices;
    QSet<int> m_xtestDevices;
    std::unique_ptr<QSocketNotifier> m_notifier;
    Handler m_handler;
    QList<KeyGrab> m_grabs;
    QList<KeyGrab> m_takenGrabs;
    bool m_enabled = true;
    bool m_grabbed = false;
    QSet<int> m_heldKeys;      // X11 key codes currently down
    QSet<quint16> m_heldModifiers; // stored key codes of modifier keys down
};
