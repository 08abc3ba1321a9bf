#pragma once

#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"

#include <QVariant>

#include <vector>

// The values of every field of a history record, taken before a change so that
// a save that fails can be undone: a change left pending in the context would
// be written again by every later save and fail it too.
class RecordSnapshot {
public:
    explicit RecordSnapshot(const TranscriptionRecord& record)
    {
        for (int field = 0; field <= TranscriptionRecord::MismatchDismissedField; ++field)
            m_values.push_back(record.value(field));
    }

    void restore(TranscriptionRecord& record) const
    {
        for (int field = 0; field < int(m_values.size()); ++field) {
            if (record.value(field) != m_values[size_t(field)])
                record.setValue(field, m_values[size_t(field)]);
        }
    }

    // Saves the context; on failure puts the record back and rethrows.
    void saveOrRestore(ModelContext& context, TranscriptionRecord& record) const
    {
        try {
            context.save();
        } catch (...) {
            restore(record);
            throw;
        }
    }

private:
    std::vector<QVariant> m_values;
};
