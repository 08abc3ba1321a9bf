#pragma once

#include "Features/History/GlobalSearch.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLineEdit;
class QScrollArea;
class QVBoxLayout;
class HistoryStore;
class TranscriptionRecord;

// The search panel laid over the whole main window (Ctrl+K): a field, then the
// matching tags and the newest matching records. Up and Down move the highlight,
// Return or a click opens an item, Escape or a click beside the controls closes.
// A change of account searches again for what the field holds.
// Opening calls the callback first, then closes; closing calls onClose.
class GlobalSearchOverlay : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void(const std::shared_ptr<TranscriptionRecord>&)> onSelectRecord;
        std::function<void(const QString&)> onSelectTag;
        std::function<void()> onClose;
    };
    GlobalSearchOverlay(
        HistoryStore& store, std::function<QStringList()> tagNames, Callbacks callbacks, QWidget* parent);

    QLineEdit* field() const { return m_field; }
    const GlobalSearch& search() const { return m_search; }
    QWidget* panel() const { return m_panel; }
    // The rows shown, tags first (object names "search.tagRow" and "search.recordRow").
    QList<QWidget*> rows() const { return m_rows; }
    void close();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void runSearch(const QString& text);
    void rebuildResults();
    // Marks the selected row; reveal brings it to the middle of the results
    // (the keys' moves do, the pointer's hover does not).
    void updateHighlight(bool reveal = true);
    void selectCurrent();
    void placePanel();

    HistoryStore& m_store;
    std::function<QStringList()> m_tagNames;
    Callbacks m_callbacks;
    GlobalSearch m_search;
    QWidget* m_panel;
    QLineEdit* m_field;
    QWidget* m_clear;
    QWidget* m_divider;
    QScrollArea* m_results;
    QWidget* m_resultsContent = nullptr;
    QList<QWidget*> m_rows;
    bool m_closed = false;
};
