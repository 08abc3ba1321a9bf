/*
 * Presents a head, a source and a tail as one readable stream without loading the whole source.
 * Blocks are read ahead on the global thread pool, one at a time, and queued in Shared under its
 * mutex; readData() takes them out and blockArrived() announces them. Shared is owned jointly with
 * the workers, so a read can finish after the device is gone. A failed read closes the device once
 * the blocks before it are used up.
 */
#include "Services/Network/StreamedBodyDevice.h"

#include <QThreadPool>

#include <cstring>
#include <deque>
#include <mutex>

// What the device shares with the reads in flight on the workers.
struct StreamedBodyDevice::Shared {
    std::mutex mutex;
    std::shared_ptr<PcmSource> source;
    StreamedBodyDevice* owner = nullptr; // cleared when the device goes
    std::deque<QByteArray> ready; // blocks read, in order, not yet handed out
    qint64 readyBytes = 0;
    qint64 readyOffset = 0; // bytes of ready.front() already handed out
    qint64 nextRead = 0; // source position of the next block to read
    bool inFlight = false;
    bool failed = false;
    quint64 generation = 0; // a reset makes reads still in flight stale
};

// The size is taken before the source is moved into Shared. A null source counts as size 0, so
// readAhead() never touches it. The block size is rounded down to an even number of at least 2:
// 4097 becomes 4096, and 1 becomes 2.
StreamedBodyDevice::StreamedBodyDevice(
    QByteArray head, std::shared_ptr<PcmSource> source, QByteArray tail, qint64 blockBytes, QObject* parent)
    : QIODevice(parent)
    , m_head(std::move(head))
    , m_tail(std::move(tail))
    , m_sourceSize(source ? source->size() : 0)
    , m_total(m_head.size() + m_sourceSize + m_tail.size())
    , m_blockBytes(std::max<qint64>(2, blockBytes & ~qint64(1)))
    , m_shared(std::make_shared<Shared>())
{
    m_shared->source = std::move(source);
    m_shared->owner = this;
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    readAhead();
}

StreamedBodyDevice::~StreamedBodyDevice()
{
    // Waits for a worker that is just posting to this object. Later workers find no owner and post
    // nothing.
    std::lock_guard lock(m_shared->mutex);
    m_shared->owner = nullptr;
}

// Counts only the part being read now: with a head of 44 bytes and 100 source bytes ready, it says
// 44 at the start. It is 0 while the source part waits for a block.
qint64 StreamedBodyDevice::bytesAvailable() const
{
    qint64 available = 0;
    if (m_pos < m_head.size())
        available = m_head.size() - m_pos;
    else if (m_pos < m_head.size() + m_sourceSize) {
        std::lock_guard lock(m_shared->mutex);
        available = m_shared->readyBytes - m_shared->readyOffset;
    } else
        available = m_total - m_pos;
    return available + QIODevice::bytesAvailable();
}

bool StreamedBodyDevice::reset()
{
    {
        std::lock_guard lock(m_shared->mutex);
        // A read still running finds its number outdated and drops its block. It then also leaves
        // inFlight alone, so the flag has to be cleared here or no further read would start. The
        // old read may overlap the new one, so the source can get two readAt() calls at once.
        ++m_shared->generation;
        m_shared->ready.clear();
        m_shared->readyBytes = 0;
        m_shared->readyOffset = 0;
        m_shared->nextRead = 0;
        m_shared->inFlight = false;
        m_shared->failed = false;
    }
    m_pos = 0;
    if (!isOpen())
        QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // Called after the lock's scope has ended, because readAhead() takes the same non-recursive
    // mutex.
    readAhead();
    return true;
}

// One call may cross parts. With head 44, a ready block of 100 and tail 10, a read of 60 takes 44
// and 16; a read of 200 then takes 84 and 10, and the next returns -1. A result of 0 means that
// nothing is ready yet.
qint64 StreamedBodyDevice::readData(char* data, qint64 maxSize)
{
    if (m_pos >= m_total)
        return -1;
    qint64 done = 0;
    const qint64 sourceEnd = m_head.size() + m_sourceSize;
    while (done < maxSize && m_pos < m_total) {
        if (m_pos < m_head.size()) {
            const qint64 n = std::min(maxSize - done, m_head.size() - m_pos);
            std::memcpy(data + done, m_head.constData() + m_pos, size_t(n));
            done += n;
            m_pos += n;
        } else if (m_pos < sourceEnd) {
            std::unique_lock lock(m_shared->mutex);
            if (m_shared->ready.empty()) {
                if (!m_shared->failed)
                    break; // the rest follows with readyRead()
                // Every block read has been handed out and no more can come.
                lock.unlock();
                // Bytes already copied are returned first; the next call copies none and reports
                // the failure.
                if (done > 0)
                    break;
                // Queued, so that the device does not close in the middle of the caller's read.
                QMetaObject::invokeMethod(this, &StreamedBodyDevice::closeOnFailure, Qt::QueuedConnection);
                return -1;
            }
            const QByteArray& front = m_shared->ready.front();
            const qint64 n = std::min(maxSize - done, front.size() - m_shared->readyOffset);
            std::memcpy(data + done, front.constData() + m_shared->readyOffset, size_t(n));
            m_shared->readyOffset += n;
            if (m_shared->readyOffset == front.size()) {
                // readyBytes counts whole blocks until they are used up, so the unread amount is
                // readyBytes minus readyOffset: two blocks of 100 with 60 taken leave 140.
                m_shared->readyBytes -= front.size();
                m_shared->readyOffset = 0;
                m_shared->ready.pop_front();
            }
            done += n;
            m_pos += n;
        } else {
            const qint64 at = m_pos - sourceEnd;
            const qint64 n = std::min(maxSize - done, m_tail.size() - at);
            std::memcpy(data + done, m_tail.constData() + at, size_t(n));
            done += n;
            m_pos += n;
        }
    }
    readAhead();
    return done;
}

void StreamedBodyDevice::readAhead()
{
    std::lock_guard lock(m_shared->mutex);
    Shared& s = *m_shared;
    // The limit is checked before a read starts, so the unread bytes can exceed it by just under
    // one block.
    if (s.inFlight || s.failed || s.nextRead >= m_sourceSize
        || s.readyBytes - s.readyOffset >= readAheadBlocks * m_blockBytes)
        return;
    s.inFlight = true;
    const qint64 position = s.nextRead;
    // The last block may be shorter: 250 bytes in blocks of 100 are read as 100, 100 and 50.
    const qint64 length = std::min(m_blockBytes, m_sourceSize - position);
    QThreadPool::globalInstance()->start([shared = m_shared, generation = s.generation, position, length] {
        // Read without the lock, so that a slow source does not hold up readData().
        const QByteArray block = shared->source->readAt(position, length);
        std::lock_guard lock(shared->mutex);
        if (shared->generation != generation)
            return;
        shared->inFlight = false;
        // A block of any other size counts as a failure, and reading stops until reset(). Blocks
        // already queued are still handed out.
        if (block.size() != length) {
            shared->failed = true;
        } else {
            shared->ready.push_back(block);
            shared->readyBytes += block.size();
            shared->nextRead += block.size();
        }
        // Held under the lock: the device cannot go while the call is posted.
        if (shared->owner)
            QMetaObject::invokeMethod(shared->owner, &StreamedBodyDevice::blockArrived, Qt::QueuedConnection);
    });
}

void StreamedBodyDevice::blockArrived()
{
    bool exhausted;
    {
        std::lock_guard lock(m_shared->mutex);
        exhausted = m_shared->failed && m_shared->ready.empty();
    }
    // While head bytes or queued blocks remain, the failure waits: readyRead() goes out and
    // readData() meets it after them.
    if (exhausted && m_pos >= m_head.size()) {
        closeOnFailure();
        return;
    }
    emit readyRead();
    readAhead();
}

void StreamedBodyDevice::closeOnFailure()
{
    // Nothing more can come: the end is reported instead of waited for.
    if (!isOpen())
        return;
    // Set before close(), so that a slot on aboutToClose() can already read the reason.
    setErrorString(QStringLiteral("The audio could not be read."));
    close();
}
