#pragma once

class ModelContext;

// Holds a model context for history-record queries; it offers no operations yet.
class TranscriptionRepository {
public:
    explicit TranscriptionRepository(ModelContext& modelContext)
        : m_modelContext(modelContext)
    {
    }

private:
    [[maybe_unused]] ModelContext& m_modelContext;
};
