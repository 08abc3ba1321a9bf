/*
 * Asks for the microphone permission on a pool thread and brings the answer back through a queued
 * call on the application object. The running flag is changed in start() and in that queued call,
 * not on the pool thread.
 */
#include "UI/Onboarding/MicrophoneStatusProbe.h"

#include "Services/Permissions/PermissionService.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

MicrophoneStatusProbe::MicrophoneStatusProbe(QObject* parent)
    : QObject(parent)
{
}

bool MicrophoneStatusProbe::start(std::function<void(PermissionStatus)> done)
{
    // A refused call drops its done without ever calling it.
    if (m_running)
        return false;
    m_running = true;
    QPointer<MicrophoneStatusProbe> self(this);
    QThreadPool::globalInstance()->start([self, done = std::move(done)]() mutable {
        const PermissionStatus status = PermissionService::currentMicrophonePermissionStatus();
        // Back on the main thread; dropped when the owner is gone by then.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, status, done = std::move(done)] {
                if (!self)
                    return;
                // Cleared before done runs, so that done can start the next probe itself.
                self->m_running = false;
                done(status);
            },
            Qt::QueuedConnection);
    });
    return true;
}
