#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <memory>

// Sound bytes read in blocks, so that a long recording is never held whole in
// memory. Reads may wait for the disk: they run on a worker thread, one caller
// at a time (the caller serialises them). size() is fixed when the source is
// made and may be read from any thread.
class PcmSource {
public:
    virtual ~PcmSource() = default;

    // Bytes from start to end.
    virtual qint64 size() const = 0;
    // Up to maxBytes starting at position; fewer only at the end, empty past
    // it or when the bytes cannot be read.
    virtual QByteArray readAt(qint64 position, qint64 maxBytes) = 0;
};

// A source over bytes already in memory (short sounds such as cues).
class MemoryPcmSource : public PcmSource {
public:
    explicit MemoryPcmSource(QByteArray bytes)
        : m_bytes(std::move(bytes))
    {
    }
    qint64 size() const override { return m_bytes.size(); }
    QByteArray readAt(qint64 position, qint64 maxBytes) override
    {
        if (position < 0 || position >= m_bytes.size() || maxBytes <= 0)
            return {};
        return m_bytes.mid(position, qsizetype(std::min(maxBytes, m_bytes.size() - position)));
    }

private:
    QByteArray m_bytes;
};
