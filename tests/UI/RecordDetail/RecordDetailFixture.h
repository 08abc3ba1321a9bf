/*
 * Builds and clears away the state that tests of the record page share, and makes the records and
 * audio those pages show. SetUp installs the test clock before it creates the store, and TearDown
 * drains pending events before it destroys the store and withdraws the clock. makeRecord and
 * meeting save into the container's main context, and openPage hands that same context to the page
 * with the record's id. Audio is tied to a record by id alone: writeAudio puts the files in the
 * pending-audio folder, and the record must name the same id through setAudioRetainedId.
 */
#pragma once

#include "Async/Clock.h"
#include "Data/Models/MeetingSegment.h"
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
#include <vector>

// A fresh store, an empty pending-audio folder, a test clock, English
// interface texts, and helpers to make records and open their pages.
class RecordDetailFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here ends SetUp and skips the test body, yet TearDown still runs;
        // resetting a container that was never made does nothing.
        ASSERT_TRUE(dir.isValid());
        // Noon on 1 December is 26 hours 19 minutes after the creation time makeRecord sets, so
        // records date from the previous day.
        clock.setWallNow(QDateTime(QDate(2026, 12, 1), QTime(12, 0, 0), Qt::UTC));
        Clock::setShared(&clock);
        container = std::make_unique<ModelContainer>(
            DataContainer::schema(), ModelConfiguration {QString(), dir.filePath(QStringLiteral("t.store")), true});
        // The folder does not lie under dir by any rule here, so it is emptied at both ends; a run
        // cut short then leaves no audio for the next test.
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
        QDir().mkpath(AudioFileWriter::pendingAudioDirectory());
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
    }
    void TearDown() override
    {
        // Playback stops before its files are removed below, and the spin lets widgets waiting for
        // deletion go while the store and the test clock still exist.
        PendingAudioPlayer::shared().stop();
        spin();
        container.reset();
        Clock::setShared(nullptr);
        QDir(AudioFileWriter::pendingAudioDirectory()).removeRecursively();
        LocalizationManager::shared().setLocale(QStringLiteral("en"));
    }

    // The reference is valid from SetUp until TearDown resets the container.
    ModelContext& context() { return container->mainContext(); }

    static void spin()
    {
        // processEvents alone can leave deferred deletions waiting, so they are sent by name, for
        // every receiver. The rounds repeat because a handler or destructor may post further
        // events. Five rounds are a bound, not a wait: a timer due later does not fire here.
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
        // The word count is computed from the text, so the two agree whatever text a test passes.
        auto record = TranscriptionRecord::make(QStringLiteral("user-1"), text, QStringLiteral("session-1"),
            QStringLiteral("en"), 65'000, TranscriptionRecord::countWords(text), std::nullopt, std::nullopt,
            QString::fromLatin1(TranscriptionRecord::StatusCompleted), std::nullopt, std::nullopt);
        record->setCreatedAt(QDateTime(QDate(2026, 11, 30), QTime(9, 41), Qt::UTC));
        // An empty std::function must not be called, since that throws. configure runs after the
        // defaults, so it can override them, the creation time included.
        if (configure)
            configure(*record);
        context().insert(record);
        context().save();
        return record;
    }

    // A launch meeting of three speakers (the second named Dana).
    static std::vector<MeetingSegment> conversation()
    {
        // The segments follow one another without a gap, 0-6-11-16-20-23, and the last end matches
        // the 23'000 ms that meeting sets. The labels stay "Speaker N"; the name Dana is added by
        // meeting through the id spk_1.
        return {
            {"spk_0", "Speaker 1", "Thanks for joining. Let's go through the launch checklist first.", 0, 6, "00:00",
                "00:06"},
            {"spk_0", "Speaker 1", "The installer builds are green on every distribution we ship.", 6, 11, "00:06",
                "00:11"},
            {"spk_1", "Speaker 2", "Great. The release notes still need a final read before Friday.", 11, 16, "00:11",
                "00:16"},
            {"spk_2", "Speaker 3", "I can take that, and I'll update the screenshots too.", 16, 20, "00:16",
                "00:20"},
            {"spk_0", "Speaker 1", "Perfect, then we're set for Friday.", 20, 23, "00:20", "00:23"},
        };
    }
    // A saved meeting record of that conversation, with a summary in Markdown
    // and action items; configure then changes what a test needs.
    std::shared_ptr<TranscriptionRecord> meeting(const std::function<void(TranscriptionRecord&)>& configure = {})
    {
        return makeRecord(QStringLiteral("Thanks for joining. Let's go through the launch checklist first."),
            [&](TranscriptionRecord& r) {
                r.setIsMeetingMode(true);
                r.setDurationMs(23'000);
                r.setMeetingSegmentsData(MeetingSegment::encodeList(conversation()));
                r.setSpeakerNames({{"spk_1", "Dana"}});
                r.setMeetingSummary(
                    QStringLiteral("**Summary:** The team walked through the launch checklist: the builds are **green** "
                                   "and the release notes need a final read before Friday.\n"
                                   "## Launch\n- Installer builds are **green** on every distribution\n"
                                   "- Release notes need a final read, see [the draft](https://example.org/notes)\n"
                                   "## Owners\n- *Speaker 3* updates the `screenshots`"));
                r.setMeetingActionItems(
                    QStringLiteral("- Final read of the release notes\n- Update the screenshots\n- Ship on Friday"));
                // Runs last, so a test's settings win over the ones above.
                if (configure)
                    configure(r);
            });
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
            // The system track gets an id of its own, which must be in the metadata before that is
            // written, as it is the link between the two tracks.
            m.systemAudioId = newAudioId();
            writeFile(*m.systemAudioId + QStringLiteral(".pcm"), *system);
        }
        // A failed assertion returns from this helper only; the calling test goes on unless it
        // checks HasFatalFailure.
        ASSERT_TRUE(AudioFileWriter::writeMetadata(m));
        writeFile(id + QStringLiteral(".pcm"), mic);
    }
    static void writeFile(const QString& name, const QByteArray& bytes)
    {
        // The file is closed and flushed when it goes out of scope, so the bytes are on disk on
        // return. An existing file of that name is overwritten.
        QFile file(AudioFileWriter::pendingAudioDirectory() + QLatin1Char('/') + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    std::unique_ptr<RecordDetailView> openPage(const std::shared_ptr<TranscriptionRecord>& record)
    {
        auto page = std::make_unique<RecordDetailView>(record->id(), context());
        page->resize(900, 700);
        // Stands in for the save dialog: it notes each suggested name and answers with saveTarget,
        // or with nothing while that is unset. It captures the fixture, so the page must not
        // outlive it.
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
