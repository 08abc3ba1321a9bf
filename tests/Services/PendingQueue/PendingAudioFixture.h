/*
 * Gives each test its own empty recording folder, a controllable clock, and helpers that put
 * metadata and audio files there directly. SetUp must run before a derived fixture adds its own
 * state, and TearDown after that state is gone, since the folder, the shared clock and the
 * AudioFileWriter hooks are process-wide.
 */
#pragma once

#include "Async/Clock.h"
#include "Services/PendingQueue/AudioFileWriter.h"

#include <QDir>
#include <QFile>
#include <QUuid>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

// An empty pending-audio folder and a test clock at a fixed wall time.
class PendingAudioFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A run that ended before its TearDown can leave files behind, which would count as
        // recordings here.
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
        QDir().mkpath(AudioFileWriter::pendingAudioDirectory());
        clock.setWallNow(QDateTime(QDate(2026, 12, 1), QTime(12, 0, 0), Qt::UTC));
        Clock::setShared(&clock);
    }
    void TearDown() override
    {
        // Nothing queued by this test lands in the next one's folder.
        QCoro::waitFor(AudioFileWriter::metadataWritesLanded());
        AudioFileWriter::setMetadataWriteGate({});
        AudioFileWriter::setFlushHook({});
        // The shared clock points at this fixture's member, which is destroyed with the fixture.
        Clock::setShared(nullptr);
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
    }

    static QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }
    static QString path(const QString& name)
    {
        return AudioFileWriter::pendingAudioDirectory() + QLatin1Char('/') + name;
    }

    static void writeFile(const QString& name, const QByteArray& bytes)
    {
        // WriteOnly truncates, so writing the same name again replaces the content. A failed open
        // leaves this helper only; the calling test carries on.
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    static QByteArray readFile(const QString& name)
    {
        QFile file(path(name));
        // A missing file and an empty one both give an empty array; use exists() to tell them
        // apart.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    static bool exists(const QString& name) { return QFile::exists(path(name)); }

    PendingAudioMetadata metadata(const QString& id, const QString& reason = QStringLiteral("stt_unavailable")) const
    {
        // completedAt stays unset, so the recording counts as pending until a test sets it.
        PendingAudioMetadata m;
        m.id = id;
        m.createdAt = clock.wallNow().addSecs(-60);
        m.primaryLanguage = QStringLiteral("en");
        m.userId = QStringLiteral("user-1");
        m.reason = reason;
        return m;
    }
    // A pair on disk: metadata and a microphone file of pcm bytes.
    void writePair(const PendingAudioMetadata& m, const QByteArray& pcm = QByteArray(3200, '\1'))
    {
        ASSERT_TRUE(AudioFileWriter::writeMetadata(m));
        writeFile(m.id + QStringLiteral(".pcm"), pcm);
    }

    TestClock clock;
};
