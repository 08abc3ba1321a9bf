/*
 * Forwards each call of the tag manager's record interface straight to the wrapped history record
 * and keeps no copy, so changes reach it at once.
 */
#include "Services/Tags/TaggedTranscriptionRecord.h"

#include "Data/Models/TranscriptionRecord.h"

std::optional<QString> TaggedTranscriptionRecord::sourceApp() const
{
    return m_record.sourceApp();
}

QStringList TaggedTranscriptionRecord::tagNames() const
{
    return m_record.tagNames();
}

void TaggedTranscriptionRecord::addTag(const QString& name)
{
    m_record.addTag(name);
}

void TaggedTranscriptionRecord::removeTag(const QString& name)
{
    m_record.removeTag(name);
}
