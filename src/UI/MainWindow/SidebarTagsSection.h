#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class HistoryStore;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;
class TagItem;
class TagManager;

// One tag of the sidebar: "#name" and its count, highlighted when it is the filter.
class TagRowButton : public QAbstractButton {
    Q_OBJECT
public:
    TagRowButton(const QString& name, qint64 count, bool isSelected, QWidget* parent = nullptr);
    QString name() const { return m_name; }
    qint64 count() const { return m_count; }
    bool isSelected() const { return m_selected; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    qint64 m_count;
    bool m_selected;
    class DSAnimatedValue* m_hover;
};

// The sidebar's tags: the names on the account's records with their counts, most
// used first, eight until "show all"; a click makes a tag the window's filter (a
// second click clears it); the gear opens the tag catalogue sheet. Absent while no
// listable tag is on any record.
class SidebarTagsSection : public QWidget {
    Q_OBJECT
public:
    // What the user opened: the group itself and "show all". A section built
    // anew in place of another (the sidebar rebuilt) starts from its shown().
    struct Shown {
        bool expanded = true;
        bool allTags = false;
    };

    SidebarTagsSection(HistoryStore& store, TagManager& tags, std::function<std::optional<QString>()> selectedTag,
        std::function<void(const std::optional<QString>&)> setSelectedTag, Shown shown, QWidget* parent = nullptr);

    static constexpr int maxVisibleTags = 8;
    QList<TagRowButton*> rows() const;
    QAbstractButton* showAllButton() const { return m_showAll; }
    QAbstractButton* manageButton() const { return m_manage; }
    bool isExpanded() const { return m_expanded; }
    Shown shown() const { return {m_expanded, m_showAllTags}; }
    void setExpanded(bool expanded);
    // Opens the catalogue sheet (window-modal) and returns it.
    QDialog* openManageSheet();
    void rebuild();

private:
    HistoryStore& m_store;
    TagManager& m_tags;
    std::function<std::optional<QString>()> m_selected;
    std::function<void(const std::optional<QString>&)> m_setSelected;
    QVBoxLayout* m_layout;
    QWidget* m_content = nullptr;
    QAbstractButton* m_showAll = nullptr;
    QAbstractButton* m_manage = nullptr;
    QPointer<QDialog> m_sheet;
    bool m_expanded = true;
    bool m_showAllTags = false;
};

// The tag catalogue: every tag with rename and delete; automatic tags marked.
class ManageTagsSheet : public QDialog {
    Q_OBJECT
public:
    ManageTagsSheet(TagManager& tags, QWidget* parent = nullptr);

    // Row of a tag by name, and the rename field while a row is renamed.
    QWidget* row(const QString& name) const;
    QLineEdit* renameField() const { return m_renameField; }
    QString renameError() const { return m_error; }
    void startRename(const std::shared_ptr<TagItem>& tag);
    void commitRename();
    void cancelRename();
    void requestDelete(const std::shared_ptr<TagItem>& tag);
    QDialog* openConfirmation() const { return m_confirm; }
    void rebuild();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // The rename button of a tag's row, when the row is shown in its normal form.
    QWidget* renameButton(const QString& name) const;

    TagManager& m_tags;
    QVBoxLayout* m_list = nullptr;
    QWidget* m_body = nullptr;
    std::shared_ptr<TagItem> m_editing;
    std::shared_ptr<TagItem> m_toDelete;
    QString m_editName;
    QString m_error;
    QLineEdit* m_renameField = nullptr;
    // While a rename is applied the catalogue announces its new list; the
    // sheet is built once afterwards, with the row back in its normal form.
    bool m_applyingRename = false;
    // The tag whose row takes the keys at the next rebuild (a rename just ended).
    std::shared_ptr<TagItem> m_keysTo;
    QPointer<QScrollArea> m_scroll;
    QPointer<QDialog> m_confirm;
};
