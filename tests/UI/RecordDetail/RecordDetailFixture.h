#pragma once

#include "Async/Clock.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContainer.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Repository/DataContainer.h"
#include "Localization/LocalizationManager.h"
#include "Services/PendingQueue/AudioFileWriter.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "UI/RecordDetail/RecordDetailView.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// A fresh store, an empty pending-audio folder, a test clock, English
// interface texts, and helpers to make records and open their pages.
class RecordDetailFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        clock.setWallNow(QDateTime(QDate(2026, 12, 1), QTime(12, 0, 0), Qt::UTC));
        Clock::setShared(&clock);
        container = std::make_unique<ModelContainer>(
            DataContainer::schema(), ModelConfiguration {QString(), dir.filePath(QStringLiteral("t.store")), true});
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
        QDir().mkpath(AudioFileWriter::pendingAudioDirectory());
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
    }
    void TearDown() override
    {
        PendingAudioPlayer::shared().stop();
        spin();
        container.reset();
        Clock::setShared(nullptr);
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
    }

    ModelContext& context() { return container->mainContext(); }

    static void spin()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Rebuilds the page's regions and lets the replaced widgets go.
    static void settle(RecordDetailView& page)
    {
        page.refreshNow();
        spin();
    }
    static QString t(const char* key) { return LocalizationManager::shared().t(QString::fromLatin1(key)); }
    static QString newAudioId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

    // A saved record; configure sets its fields before the first save.
    std::shared_ptr<TranscriptionRecord> makeRecord(
        const QString& text, const std::function<void(TranscriptionRecord&)>& configure = {})
    {
        auto record = TranscriptionRecord::make(QStringLiteral("user-1"), text, QStringLiteral("session-1"),
            QStringLiteral("en"), 65'000, TranscriptionRecord::countWords(text), std::nullopt, std::nullopt,
            QString::fromLatin1(TranscriptionRecord::StatusCompleted), std::nullopt, std::nullopt);
        record->setCreatedAt(QDateTime(QDate(2026, 11, 30), QTime(9, 41), Qt::UTC));
        if (configure)
            configure(*record);
        context().insert(record);
        context().save();
        return record;
    }

    // Microphone (and system) PCM of an audio id in the pending-audio folder.
    static void writeAudio(const QString& id, const QByteArray& mic, const std::optional<QByteArray>& system = {})
    {
        PendingAudioMetadata m;
        m.id = id;
        m.createdAt = QDateTime(QDate(2026, 11, 30), QTime(9, 41), Qt::UTC);
        m.primaryLanguage = QStringLiteral("en");
        m.userId = QStringLiteral("user-1");
        m.reason = QStringLiteral("retained");
        if (system) {
            m.systemAudioId = newAudioId();
            writeFile(*m.systemAudioId + QStringLiteral(".pcm"), *system);
        }
        ASSERT_TRUE(AudioFileWriter::writeMetadata(m));
        writeFile(id + QStringLiteral(".pcm"), mic);
    }
    static void writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile file(AudioFileWriter::pendingAudioDirectory() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    std::unique_ptr<RecordDetailView> openPage(const std::shared_ptr<TranscriptionRecord>& record)
    {
        auto page = std::make_unique<RecordDetailView>(record->id(), context());
        page->resize(900, 700);
        page->setSaveFileChooser([this](const QString& name, const QString&) -> std::optional<QString> {
            suggestedNames.append(name);
            if (!saveTarget)
                return std::nullopt;
            return *saveTarget;
        });
        return page;
    }

    QTemporaryDir dir;
    TestClock clock;
    std::unique_ptr<ModelContainer> container;
    QStringList suggestedNames;
    std::optional<QString> saveTarget;
};
