#pragma once

#include "UI/Settings/SettingsDestination.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "UI/MainWindow/GlobalSearchOverlay.h"
#include "UI/MainWindow/SidebarTagsSection.h"
class HistoryStore;
class HistoryView;
class QDialog;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class TagManager;
class TranscriptionRecord;

// What the main window's detail column shows: a history section or the
// voice-commands page. Two tag sections are equal when their names are equal.
struct NavigationSection {
    enum class Kind { allRecords, notes, meetings, tag, voiceCommands };
    Kind kind = Kind::allRecords;
    QString tagName;

    static NavigationSection tag(const QString& name) { return {Kind::tag, name}; }
    bool operator==(const NavigationSection& other) const = default;
};

// The main window's content: the sidebar (sections with counts, tags, account)
// beside the detail column, which holds the history page of the section and,
// laid over it, the page of an open record; banners above; the global search over
// everything. Sheets and pages of other parts come through the factories; an
// absent factory shows nothing. Shortcuts: Ctrl+K search, Ctrl+, settings,
// Ctrl+\ compact sidebar ("isSidebarCompact", remembered).
//
// A record page that holds an unsaved edit (a PageLeaveGuard) is asked before
// anything takes it away: back, a sidebar section or tag, another record, a
// tag from the search, the user closing the window. The road goes on after
// Save or Discard and stops on Cancel. A close the program makes itself asks
// nobody: the page keeps its edit. So does the page of a record that leaves
// the account's view (another account signed in), which closes as on a
// deletion. A change of interface language builds the rest anew around the
// open page, which stays as it is (tab, place, edit).
class MainWindowView : public QWidget {
    Q_OBJECT
public:
    struct Factories {
        // The record page: for an id, with the action that closes it.
        std::function<QWidget*(const QUuid& recordId, std::function<void()> onBack, QWidget* parent)> recordPage;
        std::function<QDialog*(std::optional<SettingsDestination> destination, QWidget* parent)> settingsSheet;
        std::function<QDialog*(QWidget* parent)> usageSheet;
        std::function<QWidget*(QWidget* parent)> voiceCommandsPage;
        // The account button at the foot of the sidebar.
        std::function<QWidget*(bool compact, std::function<void(std::optional<SettingsDestination>)> openSettings,
            std::function<void()> openUsage, QWidget* parent)>
            accountMenu;
        // The update and consent banners above the columns.
        std::function<QWidget*(std::function<void(SettingsDestination)> openSettings, QWidget* parent)> banners;
    };

    MainWindowView(HistoryStore& store, TagManager& tags, Factories factories, NavigationSection initialSection = {},
        QWidget* parent = nullptr);
    ~MainWindowView() override;

    static constexpr int sidebarWidth = 220;
    static constexpr int compactSidebarWidth = 64;
    // A sidebar row's title font (semibold when selected, medium otherwise),
    // its count's font, and where a row of a size draws the count (its text;
    // empty for none) and the title beside it.
    static QFont sidebarTitleFont(bool selected);
    static QFont sidebarCountFont();
    static QRectF sidebarCountRect(const QSize& row, const QString& count);
    static QRectF sidebarTitleRect(const QSize& row, const QString& count);

    const NavigationSection& selectedSection() const { return m_section; }
    const std::optional<QString>& selectedTagFilter() const { return m_tagFilter; }
    const std::shared_ptr<TranscriptionRecord>& selectedRecord() const { return m_record; }
    bool isSidebarCompact() const { return m_compact; }
    HistoryView* historyView() const { return m_history; }
    QWidget* recordPage() const { return m_recordPage; }
    GlobalSearchOverlay* globalSearch() const { return m_search; }
    SidebarTagsSection* tagsSection() const { return m_tagsSection; }
    QWidget* sidebar() const { return m_sidebar; }
    // Settings requests made so far (each one a new presentation) and the last destination.
    int settingsRequestCount() const { return m_settingsRequests; }
    std::optional<SettingsDestination> lastSettingsDestination() const { return m_lastDestination; }

    // Sidebar row: drops the tag filter and the open record, then selects the section.
    void selectSection(const NavigationSection& section);
    void setSelectedTagFilter(const std::optional<QString>& tag);
    void openRecord(const std::shared_ptr<TranscriptionRecord>& record);
    void closeRecord();
    // Whether the open record page holds an edit not yet saved.
    bool hasUnsavedRecordEdit() const;
    void showGlobalSearch();
    void openSettings(std::optional<SettingsDestination> destination);
    void openUsage();
    void setSidebarCompact(bool compact);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // Lays the window's Tab road in reading order.
    void layTabRoad();
    // Runs then once the open record page may go (at once without a page or an
    // unsaved edit); dropped when the user cancels or another page opened meanwhile.
    void leaveRecordPageThen(std::function<void()> then);
    void watchWindowClose();
    void rebuildAll();
    void followLanguage();
    QWidget* buildBanners();
    void rebuildSidebar();
    void rebuildDetail();
    void rebuildHistory();
    void showRecordPage();
    void crossFadeDetail();
    void applySection(const NavigationSection& section);

    HistoryStore& m_store;
    TagManager& m_tags;
    Factories m_factories;
    NavigationSection m_section;
    std::optional<QString> m_tagFilter;
    std::shared_ptr<TranscriptionRecord> m_record;
    bool m_compact = false;
    int m_settingsRequests = 0;
    std::optional<SettingsDestination> m_lastDestination;

    QVBoxLayout* m_root;
    QWidget* m_content = nullptr;
    QPointer<QWidget> m_banners;
    QWidget* m_sidebar = nullptr;
    SidebarTagsSection* m_tagsSection = nullptr;
    // What the sidebar's tags showed, for the section that replaces them.
    SidebarTagsSection::Shown m_tagsShown;
    QPointer<QScrollArea> m_sidebarScroll;
    QStackedWidget* m_detail = nullptr;
    HistoryView* m_history = nullptr;
    QPointer<QWidget> m_recordPage;
    QPointer<QWidget> m_detailFade;
    QPointer<GlobalSearchOverlay> m_search;
    QPointer<QDialog> m_settingsSheet;
    QPointer<QDialog> m_usageSheet;
    QPointer<QWidget> m_watchedWindow;
};
