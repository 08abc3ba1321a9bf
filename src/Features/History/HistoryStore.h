#pragma once

#include "Data/Persistence/ModelContext.h"
#include "Features/History/HistoryFilter.h"
#include "Services/Auth/AuthUser.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class HistoryListReader;
class TranscriptionRecord;

// The signed-in account as the history windows see it: lists follow its changes.
// The application keeps it in step with the authentication service.
class CurrentAccount : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    const std::optional<AuthUser>& user() const { return m_user; }
    std::optional<QString> userId() const { return m_user ? std::optional<QString>(m_user->id) : std::nullopt; }
    // An account registered with an e-mail address (not the anonymous device account).
    bool hasEmailAccount() const { return m_user && !m_user->isAnonymous && m_user->email.has_value(); }
    void setUser(const std::optional<AuthUser>& user);

signals:
    void changed();

private:
    std::optional<AuthUser> m_user;
};

// The history as the main window reads it from the store, for the current account:
// the rows of a filtered list (keys only, objects built when shown), the sidebar
// counts, the tag counts and the source applications. Counts and lists are cached
// and dropped whenever the context inserts, deletes or saves, or the account
// changes; changed() then tells the views once per turn of the event loop.
class HistoryStore : public QObject {
    Q_OBJECT
public:
    HistoryStore(ModelContext& context, CurrentAccount& account, QObject* parent = nullptr);
    ~HistoryStore() override;

    ModelContext& context() const { return m_context; }
    CurrentAccount& account() const { return m_account; }

    struct ListRow {
        ModelContext::Row row;
        QDateTime createdAt;
    };
    // The records a page shows, newest first; none (not an empty list) when
    // the read failed, so that the page keeps what it shows.
    std::optional<std::vector<ListRow>> list(const HistoryFilterState& state, const QDateTime& now) const;

    // A page's list read off the GUI thread. Each page keeps one ListRequests;
    // every new read through it makes the older ones stale: they are dropped
    // before they start or when they end, and never answer. The answer comes on
    // a later turn of the event loop, while receiver lives, with the rows or none
    // when the read failed. While the context holds unsaved changes (which only
    // the main connection sees) the read runs at once on the main thread, and
    // its answer still comes on a later turn.
    class ListRequests {
    public:
        // Makes every read asked for so far stale.
        void cancel() { ++*m_latest; }

    private:
        friend class HistoryStore;
        std::shared_ptr<std::atomic<quint64>> m_latest = std::make_shared<std::atomic<quint64>>(0);
    };
    using ListAnswer = std::function<void(std::optional<std::vector<ListRow>>)>;
    void listInBackground(const HistoryFilterState& state, const QDateTime& now, ListRequests& requests,
        QObject* receiver, ListAnswer answer);
    // The worker's reader (created at the first background read), for tests.
    HistoryListReader* listReader() const { return m_reader.get(); }
    std::shared_ptr<TranscriptionRecord> record(const ModelContext::Row& row) const;

    struct Counts {
        qint64 all = 0;
        qint64 notes = 0;
        qint64 meetings = 0;
    };
    // Records visible to the account, split into dictations and meetings.
    Counts counts() const;
    // Tag occurrences over the account's records, ordered (all of them).
    const QList<HistoryFilter::TagCount>& tagCounts() const;
    QList<HistoryFilter::TagCount> topTags(int limit = 8) const { return tagCounts().mid(0, limit); }
    const QStringList& uniqueApps() const;

    // Drops the caches and announces the change (coalesced).
    void invalidate();
    // Drops the caches only (the next read goes to the store).
    void dropCaches();

signals:
    void changed();

private:
    ModelContext& m_context;
    CurrentAccount& m_account;
    mutable std::optional<Counts> m_counts;
    mutable std::optional<QList<HistoryFilter::TagCount>> m_tags;
    mutable std::optional<QStringList> m_apps;
    bool m_announcePending = false;
    std::unique_ptr<HistoryListReader> m_reader;
};
