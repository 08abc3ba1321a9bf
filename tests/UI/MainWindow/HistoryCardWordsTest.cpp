// What a history card and the sidebar write, in every language: the card's
// time in the locale's own date and time style, the sidebar's labels whole,
// tag chips that never run into each other (a "+N" chip counts those that do
// not fit), and the service's language name shown verbatim in a tooltip.
// Renders the cards and the sidebar in German and Japanese, light and dark,
// to build/tests/gallery/history-words-*.png.
#include "MainWindowTestSupport.h"

#include "Features/History/HistoryCardModel.h"
#include "Localization/LocalizationManager.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/PendingQueue/PendingTranscriptionAttempts.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/TranscriptionCard.h"

#include <QAbstractButton>
#include <QTextDocument>

class HistoryCardWordsTest : public MainWindowFixture {
protected:
    void TearDown() override
    {
        QLocale::setDefault(QLocale::c());
        LocalizationManager::shared().setLocale(m_interface);
        MainWindowFixture::TearDown();
    }
    // The interface language and the locale the dates follow.
    void speak(const QString& interface, const QString& locale)
    {
        LocalizationManager::shared().setLocale(interface);
        QLocale::setDefault(QLocale(locale));
    }
    void render(QWidget* widget, const QString& name)
    {
        for (AppearanceName appearance : {AppearanceName::aqua, AppearanceName::darkAqua}) {
            Appearance::shared().setApplicationAppearance(appearance);
            settle();
            const QString path
                = QStringLiteral("%1/history-words-%2-%3.png")
                      .arg(galleryFolder(), name,
                          Appearance::isDark(appearance) ? QStringLiteral("dark") : QStringLiteral("light"));
            EXPECT_TRUE(widget->grab().toImage().save(path)) << path.toStdString();
        }
        Appearance::shared().setApplicationAppearance(std::nullopt);
        settle();
    }
    // The card's creation time (the one text of the card with the year in it).
    static DSText* timeLabel(const QWidget* card)
    {
        for (DSText* text : card->findChildren<DSText*>()) {
            if (text->text().contains(QStringLiteral("2026")))
                return text;
        }
        return nullptr;
    }
    // A widget's rectangle in another's coordinates.
    static QRect placed(const QWidget* widget, const QWidget* in)
    {
        return QRect(widget->mapTo(in, QPoint(0, 0)), widget->size());
    }

private:
    QString m_interface = LocalizationManager::shared().locale();
};

// The abbreviated date and the short time, in each locale's own order and
// month names; the card writes the same, in the interface language chosen in
// the settings (with the system's regional formats when it speaks it too),
// whatever the system's language.
TEST_F(HistoryCardWordsTest, ACardWritesItsTimeInTheLocalesOwnStyle)
{
    const QDateTime created(QDate(2026, 12, 13), QTime(15, 45)); // local time
    const struct {
        const char* interface;
        const char* system;
        const char* locale; // whose style the card follows
        const char* expected;
    } cases[] = {
        {"en", "en_US", "en_US", "Dec 13, 2026, 3:45 PM"},
        {"de", "de_DE", "de_DE", "13. Dez. 2026, 15:45"},
        {"fr", "fr_FR", "fr_FR", "13 déc. 2026, 15:45"},
        {"ru", "ru_RU", "ru_RU", "13 дек. 2026 г., 15:45"},
        {"ja", "ja_JP", "ja_JP", "2026年12月13日 15:45"},
        {"zh", "zh_CN", "zh_CN", "2026年12月13日 15:45"},
        {"de", "en_US", "de_DE", "13. Dez. 2026, 15:45"},
        {"en", "de_DE", "en_US", "Dec 13, 2026, 3:45 PM"},
    };
    auto record = add(QStringLiteral("a note"), created);
    context().save();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.interface) + " on " + c.system);
        const QString expected = QString::fromUtf8(c.expected);
        EXPECT_EQ(HistoryCardModel::creationTimeText(created, QLocale(QString::fromLatin1(c.locale))), expected);
        speak(QString::fromLatin1(c.interface), QString::fromLatin1(c.system));
        TranscriptionCard card(record, {});
        DSText* time = timeLabel(&card);
        ASSERT_TRUE(time);
        EXPECT_EQ(time->text(), expected);
    }
}

// A recording waiting on disk says, as its record page does, that it is being
// transcribed only while an attempt runs; otherwise that it waits, and why.
// The card follows the network and the attempts as they come and go.
TEST_F(HistoryCardWordsTest, AWaitingRecordingsCardSaysItIsTranscribedOnlyWhileAnAttemptRuns)
{
    auto& network = NetworkMonitorService::shared();
    network.applyReachability(NetworkMonitorService::Reachability::Online);
    auto record = add(QString(), now());
    const QString audio = audioOnDisk();
    record->setStatus(QString::fromLatin1(TranscriptionRecord::StatusPendingTranscription));
    record->setPendingAudioId(audio);
    context().save();
    TranscriptionCard card(record, {});
    const auto caption = [&]() -> QString {
        settle();
        for (DSText* text : card.findChildren<DSText*>()) {
            if (text->text().endsWith(QLatin1Char(')')))
                return text->text();
        }
        return QStringLiteral("(no caption)");
    };
    // The text, then the recording's length in parentheses.
    const auto says = [](const QString& shown, const char* key) {
        return shown.startsWith(LocalizationManager::shared().t(QString::fromLatin1(key)) + QStringLiteral(" ("));
    };
    const struct {
        const char* name;
        bool online;
        qint64 failedAttempts;
        bool attemptRuns;
        const char* key;
    } cases[] = {
        {"not tried yet", true, 0, false, "detail.waitingInQueue"},
        {"attempt runs", true, 0, true, "detail.transcribingStatus"},
        {"service out of reach, retrying", true, 1, false, "history.waitingForService"},
        {"a retry runs", true, 1, true, "detail.transcribingStatus"},
        {"offline", false, 0, false, "history.willBeTranscribedWhenOnline"},
        {"offline after a failure", false, 3, false, "history.willBeTranscribedWhenOnline"},
        {"back online", true, 3, false, "history.waitingForService"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        network.applyReachability(
            c.online ? NetworkMonitorService::Reachability::Online : NetworkMonitorService::Reachability::Disconnected);
        record->setRetryCount(c.failedAttempts);
        std::optional<PendingTranscriptionAttempts::Running> running;
        if (c.attemptRuns)
            running.emplace(audio);
        const QString shown = caption();
        EXPECT_TRUE(says(shown, c.key)) << shown.toStdString();
        running.reset();
        EXPECT_FALSE(says(caption(), "detail.transcribingStatus")) << "the attempt has ended";
    }
    network.applyReachability(NetworkMonitorService::Reachability::Online);
}

// No label of the sidebar is cut in any interface language: a row's title fits
// beside a count of four digits, in the selected (widest) weight, and every
// text is laid out at its full width inside the column.
TEST_F(HistoryCardWordsTest, NoSidebarLabelIsCutInAnyLanguage)
{
    for (int i = 0; i < 12; ++i) {
        auto r = add(QStringLiteral("note %1").arg(i), now().addSecs(-60 * (i + 1)));
        r->setTagNames({QStringLiteral("tag%1").arg(i)});
        r->setIsMeetingMode(i % 3 == 0);
    }
    context().save();
    for (const LocalizationManager::LocaleInfo& locale : LocalizationManager::supportedLocales()) {
        SCOPED_TRACE(locale.id.toStdString());
        speak(locale.id, locale.id);
        open();
        QWidget* sidebar = window->sidebar();
        ASSERT_TRUE(sidebar);
        int rows = 0;
        for (const char* name :
            {"mainWindow.sidebar.historyItem", "mainWindow.sidebar.notesItem", "mainWindow.sidebar.meetingsItem"}) {
            auto* row = find<QAbstractButton>(QString::fromLatin1(name));
            ASSERT_TRUE(row) << name;
            ++rows;
            const QRectF room = MainWindowView::sidebarTitleRect(row->size(), QStringLiteral("9999"));
            const qreal needed = QFontMetricsF(MainWindowView::sidebarTitleFont(true)).horizontalAdvance(row->text());
            EXPECT_LE(needed, room.width()) << row->text().toStdString();
            EXPECT_TRUE(sidebar->rect().contains(placed(row, sidebar))) << name;
        }
        EXPECT_EQ(rows, 3);
        // The tags' header and "Show all (12)", then "Show less".
        for (int pass = 0; pass < 2; ++pass) {
            for (DSText* text : sidebar->findChildren<DSText*>()) {
                if (!text->isVisible())
                    continue;
                EXPECT_GE(text->width(), text->sizeHint().width()) << text->text().toStdString();
                EXPECT_TRUE(sidebar->rect().contains(placed(text, sidebar))) << text->text().toStdString();
            }
            auto* showAll = sidebar->findChild<QAbstractButton*>(QStringLiteral("sidebar.tags.showAll"));
            ASSERT_TRUE(showAll);
            EXPECT_GE(showAll->width(), showAll->sizeHint().width()) << showAll->text().toStdString();
            EXPECT_TRUE(sidebar->rect().contains(placed(showAll, sidebar))) << showAll->text().toStdString();
            if (pass == 0)
                click(showAll);
        }
        window.reset();
        settle();
    }
}

// Cards and the sidebar in German and Japanese, a card with many long tags
// among them: the chips that fit are shown whole, beside the date and clear of
// each other and of the star, and a "+N" chip counts the others.
TEST_F(HistoryCardWordsTest, LongTagsEndInACountAndCardsAndSidebarAreRenderedInGermanAndJapanese)
{
    const QStringList longTags {QStringLiteral("quarterly planning and budget"),
        QStringLiteral("customer interviews spring"), QStringLiteral("design review notes"),
        QStringLiteral("follow up with the legal team"), QStringLiteral("travel"), QStringLiteral("ideas")};
    auto tagged = add(
        QStringLiteral("Notes from the planning session with several long tags on the card."), now().addSecs(-120));
    tagged->setTagNames(longTags);
    tagged->setSourceApp(QStringLiteral("Text Editor"));
    tagged->setLanguageDetected(QStringLiteral("de"));
    auto few = add(QStringLiteral("A short note with two tags."), now().addSecs(-600));
    few->setTagNames({QStringLiteral("work"), QStringLiteral("home")});
    few->setIsFavorite(true);
    auto meeting = add(QStringLiteral("Weekly sync"), now().addDays(-3));
    meeting->setIsMeetingMode(true);
    context().save();

    for (const char* language : {"de", "ja"}) {
        SCOPED_TRACE(language);
        speak(QString::fromLatin1(language), QString::fromLatin1(language));
        open();
        for (int width : {1200, 900}) {
            SCOPED_TRACE(width);
            window->resize(width, 800);
            settle();
            TranscriptionCard* card = nullptr;
            TranscriptionCard* fewCard = nullptr;
            for (TranscriptionCard* c : window->historyView()->recordsList()->builtCards()) {
                if (c->record() == tagged)
                    card = c;
                if (c->record() == few)
                    fewCard = c;
            }
            ASSERT_TRUE(card && fewCard);
            QList<QWidget*> shown;
            for (QWidget* chip : card->findChildren<QWidget*>(QStringLiteral("history.card.tag"))) {
                if (chip->isVisible())
                    shown << chip;
            }
            auto* more = card->findChild<QWidget*>(QStringLiteral("history.card.moreTags"));
            ASSERT_TRUE(more);
            ASSERT_TRUE(more->isVisible()) << "the tags do not all fit";
            EXPECT_FALSE(shown.isEmpty());
            EXPECT_EQ(more->accessibleName(), QStringLiteral("+%1").arg(longTags.size() - shown.size()));
            QList<QWidget*> header = shown;
            header << more << timeLabel(card) << card->findChild<QWidget*>(QStringLiteral("history.card.app"))
                   << card->findChild<QWidget*>(QStringLiteral("history.card.star"));
            for (int i = 0; i < header.size(); ++i) {
                ASSERT_TRUE(header[i]);
                EXPECT_TRUE(card->rect().contains(placed(header[i], card))) << header[i]->objectName().toStdString();
                for (int j = i + 1; j < header.size(); ++j)
                    EXPECT_FALSE(placed(header[i], card).intersects(placed(header[j], card)))
                        << header[i]->objectName().toStdString() << " / " << header[j]->objectName().toStdString();
            }
            // A card whose tags fit shows them all, without a count.
            int fewShown = 0;
            for (QWidget* chip : fewCard->findChildren<QWidget*>(QStringLiteral("history.card.tag")))
                fewShown += chip->isVisible();
            EXPECT_EQ(fewShown, 2);
            EXPECT_FALSE(fewCard->findChild<QWidget*>(QStringLiteral("history.card.moreTags"))->isVisible());
        }
        window->resize(1200, 800);
        settle();
        render(window.get(), QString::fromLatin1(language));
        window.reset();
        settle();
    }
}

// The language name comes from the service: the mismatch marker's tooltip
// shows it verbatim, whatever markup it looks like.
TEST_F(HistoryCardWordsTest, TheMismatchTooltipShowsTheServicesLanguageNameVerbatim)
{
    const QString name = QStringLiteral("<b>Deutsch</b> & <img src=\"x\"> <a href=\"https://example.org\">link</a>");
    auto record = add(QStringLiteral("Guten Tag"), now());
    record->setDetectedLanguageMismatch(true);
    record->setMismatchConfiguredLanguage(QStringLiteral("en"));
    record->setMismatchDetectedLanguageName(name);
    context().save();
    TranscriptionCard card(record, {});
    auto* marker = card.findChild<QWidget*>(QStringLiteral("history.card.mismatch"));
    ASSERT_TRUE(marker);
    // What the tooltip shows: rich text when Qt takes it for such, plain text otherwise.
    const QString tip = marker->toolTip();
    QTextDocument shown;
    if (Qt::mightBeRichText(tip))
        shown.setHtml(tip);
    else
        shown.setPlainText(tip);
    EXPECT_EQ(shown.toPlainText().trimmed(), QStringLiteral("Language mismatch: configured English, detected ") + name);
}
