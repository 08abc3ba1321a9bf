/*
 * Builds a main window over a store, a tag manager and fakes, so that tests can drive the real
 * widgets and look at the result. SetUp ties the tag manager to the store, a test may fill the
 * store with populate(), and open() then builds and shows the window. Work that widgets queue is
 * not done when a call returns, so open(), click() and openDatePicker() end in settle(), which
 * runs the event loop by hand. Tests that change the store, the locale or the appearance
 * themselves call settle() before they look.
 */
#pragma once

// The main window over a real store in a temporary folder, with a tag manager
// over that store, a fake sync engine, a silent player and a test clock.

#include "support/HistoryFixture.h"

#include "App/ModelTagStore.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "Services/Tags/TagManager.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/MainWindow/MainWindowView.h"

#include <QApplication>
#include <QCalendarWidget>
#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

class MainWindowFixture : public HistoryFixture {
protected:
    void SetUp() override
    {
        // The base comes first because configure() below needs context(), which belongs to the
        // base fixture.
        HistoryFixture::SetUp();
        FontRegistry::registerInterFonts();
        DSAnimatedValue::setAnimationsEnabled(false);
        tags.configure(std::make_shared<ModelTagStore>(context()));
    }
    void TearDown() override
    {
        // The window was built from *store and tags, so it goes before the base fixture is torn
        // down. The appearance and the animation switch are shared by the whole process and are
        // put back for the next test.
        window.reset();
        Appearance::shared().setApplicationAppearance(std::nullopt);
        DSAnimatedValue::setAnimationsEnabled(true);
        HistoryFixture::TearDown();
    }

    MainWindowView& open(MainWindowView::Factories factories = {}, NavigationSection section = {})
    {
        // The new window is constructed before the assignment destroys the previous one, so on a
        // second call both exist for a moment. References and pointers into the earlier window are
        // dead after this line.
        window = std::make_unique<MainWindowView>(*store, tags, std::move(factories), section);
        window->resize(1200, 800);
        window->show();
        QApplication::setActiveWindow(window.get());
        settle();
        return *window;
    }
    // Lets queued work (store announcements, card rebuilds, deferred deletes) run,
    // and the history searches read off the GUI thread land (at most 2 s).
    static void settle()
    {
        QElapsedTimer waited;
        waited.start();
        // Four rounds let work that queues more work finish. processEvents() alone leaves
        // deleteLater() objects alive when no event loop is running, hence the explicit
        // DeferredDelete. While a search is pending the loop sleeps 1 ms and goes round again; the
        // comma expression just yields true. After 2000 ms it returns without failing, and the
        // caller's own checks decide.
        do {
            for (int i = 0; i < 4; ++i) {
                QCoreApplication::processEvents();
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            }
        } while (searchPending() && waited.elapsed() < 2000 && (QThread::msleep(1), true));
    }
    // Looks through all widgets of the process, not just those under window, which lets settle()
    // stay static and work before a window is opened.
    static bool searchPending()
    {
        for (QWidget* widget : QApplication::allWidgets()) {
            if (auto* history = qobject_cast<HistoryView*>(widget); history && history->isSearchPending())
                return true;
        }
        return false;
    }
    static void click(QWidget* widget, QPoint at = {})
    {
        // A failed ASSERT leaves this function but not the calling test, which goes on to its next
        // line.
        ASSERT_TRUE(widget);
        // QPoint(0, 0) counts as null, so asking for the top left corner clicks the centre
        // instead.
        const QPoint point = at.isNull() ? widget->rect().center() : at;
        QTest::mouseClick(widget, Qt::LeftButton, {}, point);
        settle();
    }
    // A history of every kind of record.
    void populate()
    {
        const auto make = [&](const QString& text, int minutesAgo, const QString& status) {
            auto r = add(text, now().addSecs(-60 * minutesAgo));
            r->setStatus(status);
            r->setWordCount(TranscriptionRecord::countWords(text));
            // Gives lengths from 7 to 56 seconds: 5 minutes ago makes 7 + 5 = 12 s, 20 hours ago
            // makes 7 + 1200 % 50 = 7 s.
            r->setDurationMs(1000 * (7 + minutesAgo % 50));
            return r;
        };
        auto done = make(QStringLiteral("Remember to send the quarterly report to the finance team before Friday, and "
                                        "ask Martina whether the budget review moved to next week. Also book the "
                                        "meeting room for the design review."),
            5, QStringLiteral("completed"));
        done->setSourceApp(QStringLiteral("Mail"));
        done->setTagNames({QStringLiteral("work"), QStringLiteral("finance")});
        done->setLanguageDetected(QStringLiteral("en"));
        done->setIsFavorite(true);
        auto mismatch = make(QStringLiteral("Bonjour, je voulais confirmer notre rendez-vous de jeudi."), 30,
            QStringLiteral("completed"));
        mismatch->setLanguageDetected(QStringLiteral("fr"));
        mismatch->setDetectedLanguageMismatch(true);
        mismatch->setMismatchConfiguredLanguage(QStringLiteral("en"));
        mismatch->setMismatchDetectedLanguageName(QStringLiteral("French"));
        mismatch->setSourceApp(QStringLiteral("Slack"));
        auto meeting = make(QString(), 60 * 20, QStringLiteral("completed"));
        meeting->setIsMeetingMode(true);
        meeting->setTagNames({QStringLiteral("standup")});
        make(QStringLiteral("Live words"), 1, QStringLiteral("recording"));
        make(QString(), 2, QStringLiteral("processing"));
        auto diarizing = make(QString(), 60 * 26, QStringLiteral("diarizing"));
        diarizing->setIsMeetingMode(true);
        diarizing->setLiveMeetingPlainText(QStringLiteral("We agreed to ship the beta on Monday."));
        auto pending = make(QString(), 60 * 30, QStringLiteral("pending_transcription"));
        pending->setPendingAudioId(audioOnDisk());
        // This record names an id for which nothing is put on disk here, unlike the other pending
        // one, whose id comes from audioOnDisk().
        make(QString(), 60 * 50, QStringLiteral("pending_transcription"))->setPendingAudioId(QStringLiteral("gone"));
        auto failed = make(
            QStringLiteral("Partial text before the failure"), 60 * 24 * 3, QStringLiteral("transcription_failed"));
        failed->setPendingAudioId(audioOnDisk());
        auto unrecognized = make(QString(), 60 * 24 * 10, QStringLiteral("unrecognized"));
        unrecognized->setPendingAudioId(audioOnDisk());
        // Nine notes, 40 to 48 days old, with a different tag each, tag0 to tag8.
        for (int i = 0; i < 9; ++i) {
            auto r = make(QStringLiteral("Older note number %1 about groceries and errands").arg(i), 60 * 24 * (40 + i),
                QStringLiteral("completed"));
            r->setTagNames({QStringLiteral("tag%1").arg(i)});
            r->setSourceApp(QStringLiteral("Editor"));
        }
        context().save();
    }

    // Searches the whole tree below window and gives null when no child has that name and type. A
    // window must be open.
    template <class T = QWidget> T* find(const QString& name) const { return window->findChild<T*>(name); }
    // Opens the calendar of a date field as a click on its arrow does; the
    // pop-up window, or null.
    static QWidget* openDatePicker(QDateEdit* field)
    {
        if (!field || !field->calendarPopup())
            return nullptr;
        // Aims 6 pixels inside the right edge at half height, where the arrow is: a 120 by 30
        // field is clicked at (114, 15).
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(field->width() - 6, field->height() / 2));
        settle();
        QCalendarWidget* calendar = field->calendarWidget();
        return calendar && calendar->window()->isVisible() ? calendar->window() : nullptr;
    }
    static QString galleryFolder()
    {
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery");
        QDir().mkpath(folder);
        return folder;
    }

    // Declared before window, so that the window is destroyed first even without TearDown.
    TagManager tags;
    std::unique_ptr<MainWindowView> window;
};
