#pragma once

#include <QCoro/QCoroTask>

class ModelContext;

// The pending-audio queue as the sign-in set-up starts it.
class PendingTranscriptionManagerProtocol {
public:
    virtual ~PendingTranscriptionManagerProtocol() = default;
    // Keeps the context, installs the queue's observers and timer, starts the first pass.
    virtual void start(ModelContext* modelContext) = 0;
    // Ends the queue's network watch; done once its task has ended (on a
    // later turn of the event loop), so that nothing of it waits on at quit.
    virtual QCoro::Task<void> stop() { co_return; }
};
