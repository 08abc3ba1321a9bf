#pragma once

#include "Features/History/HistoryFilter.h"
#include "Features/History/HistoryStore.h"
#include "UI/Settings/SettingsDestination.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>

class CircleIconButton;
class DSText;
class HistoryRecordsList;
class HistoryStore;
class QHBoxLayout;
class QLineEdit;
#include <QMessageBox>
class QSpacerItem;
class QStackedLayout;
class QVariantAnimation;
class QVBoxLayout;
class SyncStatusButton;
class TranscriptionRecord;

// One history page of the main window: the header (title and count or the search
// field, the search and sync buttons), the filter bar (period with a custom range,
// application, top tags), the section chip, and the records grouped by date, or
// the empty state. The list follows the store and the account; deleting asks first
// and goes through RecordDeletion.
class HistoryView : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void()> onNavigateToSettings;
        std::function<void(SettingsDestination)> onOpenSettingsAt;
        std::function<void(const std::shared_ptr<TranscriptionRecord>&)> onSelectRecord;
        std::function<void()> onClearFilter;
        // The name the catalogue gives the tag a record carries under `name`
        // (the name itself when there is none).
        std::function<QString(const QString& name)> tagNameOf;
    };
    HistoryView(HistoryStore& store, const HistoryFilterMode& mode, Callbacks callbacks, QWidget* parent = nullptr);
    ~HistoryView() override;

    const HistoryFilterState& state() const { return m_state; }
    HistoryRecordsList* recordsList() const { return m_list; }
    QWidget* emptyState() const { return m_empty; }
    QString headerTitle() const;
    int recordCount() const { return m_count; }
    QLineEdit* searchField() const { return m_searchField; }
    SyncStatusButton* syncButton() const { return m_sync; }
    QWidget* filterBar() const { return m_filterBar; }
    // The notice that the last read of the list failed (hidden otherwise).
    QWidget* readFailureNotice() const { return m_readFailure; }
    // The confirmation (or failure message) shown at the moment, if any.
    QMessageBox* openDialog() const { return m_dialog; }

    // What the filter bar and the header do. Opening the search (also again
    // while it is open) puts the cursor in its field; Escape there closes it and
    // gives focus back to the search button.
    void setSearchExpanded(bool expanded);
    bool isSearchExpanded() const { return m_searchExpanded; }
    void setSearchText(const QString& text);
    void selectPeriod(DatePeriod period);
    void applyCustomRange(const QDateTime& from, const QDateTime& to);
    void selectApp(const std::optional<QString>& app);
    void toggleInlineTag(const QString& name);
    void clearInlineTags();
    void requestDelete(const std::shared_ptr<TranscriptionRecord>& record);
    // Opens the custom range panel under the period button.
    QWidget* showCustomRangePanel();

    // Focuses the card of a record (the one a closed record page showed), the
    // list when that card is not in view; the list does not move.
    void focusCardOf(const QUuid& recordId);

    // Reads the store again and rebuilds what depends on it (at once; a search
    // still being read is dropped).
    void reload();
    // Whether a search is being read off the GUI thread; what shows stays until
    // its rows arrive.
    bool isSearchPending() const { return m_searchPending; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildHeader(QVBoxLayout* outer);
    void rebuildHeaderRow();
    void applySearchReveal(qreal shown);
    // reload() for a filter change: the list cross-fades from what it showed.
    void reloadFading();
    // A keystroke in the search field: the rows are read off the GUI thread and
    // shown when they arrive, unless a newer keystroke or reload came first.
    void searchInBackground();
    void showRows(std::vector<HistoryStore::ListRow> rows);
    void showReadResult(std::optional<std::vector<HistoryStore::ListRow>> rows);
    void rebuildFilterBar();
    void confirmDelete();
    void showDeleteFailure(const QString& text);
    void showSaveFailure(const QString& text);
    class TranscriptionCard* makeCard(const std::shared_ptr<TranscriptionRecord>& record);

    HistoryStore& m_store;
    HistoryFilterState m_state;
    Callbacks m_callbacks;
    bool m_searchExpanded = false;
    int m_count = 0;
    HistoryStore::ListRequests m_searches;
    bool m_searchPending = false;
    std::shared_ptr<TranscriptionRecord> m_selectedTranscription;
    QPointer<QMessageBox> m_dialog;

    QWidget* m_titleRow = nullptr;
    QHBoxLayout* m_titleLayout = nullptr;
    DSText* m_countLabel = nullptr;
    QWidget* m_searchBox = nullptr;
    QLineEdit* m_searchField = nullptr;
    CircleIconButton* m_searchToggle = nullptr;
    SyncStatusButton* m_sync = nullptr;
    QWidget* m_filterBar = nullptr;
    QHBoxLayout* m_filterLayout = nullptr;
    class QScrollArea* m_tagScroller = nullptr;
    QWidget* m_tagChips = nullptr;
    QHBoxLayout* m_tagLayout = nullptr;
    QWidget* m_periodButton = nullptr;
    QPointer<QWidget> m_rangePanel;
    HistoryRecordsList* m_list = nullptr;
    QWidget* m_empty = nullptr;
    QWidget* m_readFailure = nullptr;
    QStackedLayout* m_stack = nullptr;
    QSpacerItem* m_searchSlide = nullptr;
    QVariantAnimation* m_searchMotion = nullptr;
    qreal m_searchReveal = 0;
    QPointer<QWidget> m_listFade;
};
