#pragma once

#include "Core/SupportedLanguages.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QList>
#include <QWidget>

#include <functional>
#include <optional>

class DSAnimatedValue;
class QGridLayout;
class QScrollArea;

// One language in the gate's grid: its native name on a rounded card, filled
// with the accent colour while selected (an ease-in-out blend of 0.15 s).
class GateLanguageCard : public QAbstractButton {
    Q_OBJECT
public:
    GateLanguageCard(QString nativeName, bool isSelected, std::function<void()> action, QWidget* parent = nullptr);

    const QString& nativeName() const { return m_nativeName; }
    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_nativeName;
    bool m_isSelected;
    // 0 unselected, 1 selected; the look blends between the two.
    DSAnimatedValue* m_selection;
};

// The search field of the language grids (this gate and onboarding's language
// page): a line edit that draws its own rounded box with the magnifying glass,
// so that the focus ring goes around the box, not through it.
class LanguageSearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit LanguageSearchField(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The panel content that asks for a dictation language before the first
// recording: a header, a search field, a three-column grid of the supported
// languages and Cancel / Continue. Choosing a card only selects it; Continue
// hands the selected code to onConfirm; Cancel and Escape call onCancel.
// Return in the search field chooses the one language a search leaves. Main thread only.
class FirstRecordingLanguageGateView : public QWidget {
    Q_OBJECT
public:
    using Confirm = std::function<void(const QString&)>;
    using Cancel = std::function<void()>;

    FirstRecordingLanguageGateView(Confirm onConfirm, Cancel onCancel, QWidget* parent = nullptr);

    static constexpr int width = 420;
    static constexpr int height = 520;

    // (code, native name) of the languages matching query: all of them for a
    // blank query, else those whose English or native name contains it (case
    // ignored) or whose code equals it, in table order.
    static QList<SupportedLanguages::Pair> filterLanguages(const QString& query);
    QList<SupportedLanguages::Pair> filteredLanguages() const { return filterLanguages(m_searchText); }

    const std::optional<QString>& selected() const { return m_selected; }
    const QString& searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    void select(const QString& code);
    bool isContinueEnabled() const { return m_selected.has_value(); }
    // The Continue and Cancel buttons.
    void pressContinue();
    void pressCancel();

    QList<GateLanguageCard*> cards() const { return m_cards; }
    QLineEdit* searchField() const { return m_search; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuildGrid();

    Confirm m_onConfirm;
    Cancel m_onCancel;
    std::optional<QString> m_selected;
    QString m_searchText;
    QLineEdit* m_search;
    QScrollArea* m_scroll;
    QWidget* m_gridHost;
    QGridLayout* m_grid;
    QList<GateLanguageCard*> m_cards;
    QAbstractButton* m_cancel;
    QAbstractButton* m_continue;
};
