#pragma once

class ModelContext;

// The pending-audio queue as the sign-in set-up starts it.
class PendingTranscriptionManagerProtocol {
public:
    virtual ~PendingTranscriptionManagerProtocol() = default;
    // Keeps the context, installs the queue's observers and timer, starts the first pass.
    virtual void start(ModelContext* modelContext) = 0;
};
