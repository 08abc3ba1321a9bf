#pragma once

#include "Services/Tags/TagStore.h"

class TranscriptionRecord;

// A history record seen through the tag manager's record interface. Holds a
// reference: the record must outlive the adapter.
class TaggedTranscriptionRecord : public TaggedRecord {
public:
    explicit TaggedTranscriptionRecord(TranscriptionRecord& record)
        : m_record(record)
    {
    }

    std::optional<QString> sourceApp() const override;
    QStringList tagNames() const override;
    void addTag(const QString& name) override;
    void removeTag(const QString& name) override;

private:
    TranscriptionRecord& m_record;
};
