#pragma once

#include "Features/Usage/UsageModel.h"

#include <QWidget>

#include <functional>

class QLabel;
class QStackedWidget;
class QHBoxLayout;
class QBoxLayout;
class QVBoxLayout;
class QScrollArea;
class QFrame;
class QAbstractButton;
class DSText;
class UsageChart;
class UsageFilterDropdown;

// The usage page: a fixed header (title, refresh, period and mode menus, metric
// switcher, the custom range chip), a divider, and the content area showing the
// loading, error, statistics or empty view. Hosts create it with the store and the
// two providers, and call setDismissAction() when the page is shown on its own.
class UsageView : public QWidget {
    Q_OBJECT

public:
    UsageView(ModelContext& context, UsageModel::MetricsProvider metrics, UsageModel::UserIdProvider userId,
              QWidget* parent = nullptr);

    UsageModel& model() { return m_model; }
    // Shown on its own: the header's control becomes a close button running dismiss.
    void setDismissAction(std::function<void()> dismiss);

    // The content state on display: "loading", "error", "stats" or "empty".
    QString contentState() const;
    // The text naming the period or the custom range.
    QString periodLabel() const;
    // Opens the custom range popover below the period menu.
    void showCustomDatePopover();
    QWidget* customDatePopover() const { return m_popover; }
    QWidget* metricSwitcher() const { return m_metricSwitcher; }

signals:
    // The header's back control was pressed (not shown on its own).
    void backRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void buildHeader(QVBoxLayout* layout);
    void refresh();
    void rebuildMenus();
    void rebuildMetricSwitcher();
    QWidget* buildStats(const UsageStats& stats);
    void buildStatsContent();
    void layTabRoad();
    QWidget* sectionCard(const QString& title, const QString& icon, QWidget* content);
    QWidget* statRow(const std::vector<std::pair<QString, QString>>& stats);
    QWidget* placeholder(const QString& symbol, const QString& title, const QString& detail, bool retry);

    UsageModel m_model;
    std::function<void()> m_dismiss;
    bool m_appeared = false;

    QAbstractButton* m_closeButton = nullptr;
    QAbstractButton* m_backButton = nullptr;
    QAbstractButton* m_refresh = nullptr;
    UsageFilterDropdown* m_periodMenu = nullptr;
    UsageFilterDropdown* m_modeMenu = nullptr;
    QWidget* m_metricSwitcher = nullptr;
    QBoxLayout* m_metricLayout = nullptr;
    QWidget* m_rangeBar = nullptr;
    DSText* m_rangeText = nullptr;
    QStackedWidget* m_content = nullptr;
    QWidget* m_loading = nullptr;
    QWidget* m_error = nullptr;
    DSText* m_errorText = nullptr;
    QWidget* m_empty = nullptr;
    QScrollArea* m_statsArea = nullptr;
    UsageChart* m_chart = nullptr;
    QString m_statsSignature;
    bool m_statsBuildPending = false;
    QWidget* m_popover = nullptr;
};
