#pragma once

#include "Platform/Audio/PcmSource.h"

#include <QByteArray>
#include <QIODevice>

#include <memory>

// A request body of known size that is never whole in memory: fixed head
// bytes, the bytes of a block source, then fixed tail bytes. The source's
// blocks are read ahead on worker threads (a few blocks at most) and handed
// out on the device's thread, which never waits for the disk: a read with
// nothing ready returns 0 and readyRead() follows when a block arrives.
// reset() starts over (a resent request). When the source cannot be read to
// its end the device closes itself; HttpTransport then aborts the request.
class StreamedBodyDevice : public QIODevice {
    Q_OBJECT
public:
    static constexpr qint64 defaultBlockBytes = 256 * 1024;
    static constexpr int readAheadBlocks = 4;

    StreamedBodyDevice(QByteArray head, std::shared_ptr<PcmSource> source, QByteArray tail,
        qint64 blockBytes = defaultBlockBytes, QObject* parent = nullptr);
    ~StreamedBodyDevice() override;

    bool isSequential() const override { return true; }
    // The whole body's length, whatever has been read.
    qint64 size() const override { return m_total; }
    qint64 bytesAvailable() const override;
    bool atEnd() const override { return m_pos >= m_total; }
    bool reset() override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    struct Shared;

    void readAhead();
    void blockArrived();
    void closeOnFailure();

    QByteArray m_head;
    QByteArray m_tail;
    qint64 m_sourceSize;
    qint64 m_total;
    qint64 m_blockBytes;
    qint64 m_pos = 0; // next byte of the body handed out
    std::shared_ptr<Shared> m_shared;
};
