#pragma once

#include "Core/SupportedLanguages.h"

#include <QAbstractButton>
#include <QList>
#include <QWidget>

#include <optional>

class QGridLayout;
class QLineEdit;
class QScrollArea;

// One language on the language page: its native name and, when different,
// its English name, filled with the brand colour while selected.
class LanguageOptionCard : public QAbstractButton {
    Q_OBJECT
public:
    LanguageOptionCard(QString code, QString nativeName, std::optional<QString> englishName, bool isSelected,
        QWidget* parent = nullptr);

    const QString& code() const { return m_code; }
    const QString& nativeName() const { return m_nativeName; }
    const std::optional<QString>& englishName() const { return m_englishName; }
    bool isSelected() const { return m_isSelected; }
    void setSelected(bool selected);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_code;
    QString m_nativeName;
    std::optional<QString> m_englishName;
    bool m_isSelected;
};

// The third page: a searchable three-column grid of every supported language.
// A click stores the language at once (global key and the user's setting) and
// marks it as chosen explicitly; a change of the stored language while the
// page is shown is logged and reported. Main thread only.
class LanguageSelectionStepView : public QWidget {
    Q_OBJECT
public:
    explicit LanguageSelectionStepView(QWidget* parent = nullptr);

    // All languages for an empty query; else those whose English or native
    // name, lower-cased, contains the lower-cased query literally, or whose
    // code equals it; in table order.
    static QList<SupportedLanguages::Language> filterLanguages(const QString& searchText);

    QString primaryLanguage() const;
    void setSearchText(const QString& text);
    QList<LanguageOptionCard*> cards() const { return m_cards; }
    QLineEdit* searchField() const { return m_search; }
    void select(const QString& code);

    // The grid's columns; the arrow keys move the focus between cards by
    // rows (Up, Down) and columns (Left, Right).
    static constexpr int columnCount = 3;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildGrid();
    void primaryLanguageChanged();
    // The card the arrow key leads to from the card at index, or null.
    LanguageOptionCard* cardFrom(int index, int key) const;

    QString m_searchText;
    QString m_shownLanguage;
    QLineEdit* m_search;
    QScrollArea* m_gridArea;
    QWidget* m_gridHost;
    QGridLayout* m_grid;
    QList<LanguageOptionCard*> m_cards;
};
