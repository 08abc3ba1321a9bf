#pragma once

#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSSurface.h"

#include <QAbstractButton>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

// How a settings page was opened, handed to every page the settings window
// shows: directly (the window was opened at this page) or by navigation.
struct SettingsPageContext {
    bool directOpen = false;
    // Closes the whole settings window; may be empty.
    std::function<void()> dismissWindow;
    // Goes back to the page below (or closes whatever showed the page).
    std::function<void()> dismiss;
};

// A section's title in upper case, small and tracked, in the secondary colour.
class SettingsSectionHeader : public DSText {
    Q_OBJECT
public:
    explicit SettingsSectionHeader(const QString& title, QWidget* parent = nullptr);
};

// Rows and dividers on one rounded card (radius 16, control-coloured, hairline
// in the theme's surface colour, card shadow). Rows touch; add them with
// addRow(), which puts a divider between neighbours.
class SettingsCard : public DSSurface {
    Q_OBJECT
public:
    explicit SettingsCard(QWidget* parent = nullptr);
    // Adds a widget; with divider, a rule goes above it unless it is the first.
    void addRow(QWidget* row, bool divider = true);
    // A rule is shown only between rows that are both shown.
    void refreshDividers();

private:
    QList<std::pair<QWidget*, QWidget*>> m_rows; // divider (or null), row
};

// Symbol, title, space, trailing control; at least 48 high.
class SettingsRow : public QWidget {
    Q_OBJECT
public:
    SettingsRow(const QString& icon, const QString& title, DSColorToken iconColor, QWidget* trailing,
        QWidget* parent = nullptr);
    DSText* titleText() const { return m_title; }
    QWidget* trailing() const { return m_trailing; }

private:
    DSText* m_title;
    QWidget* m_trailing;
};

// A row that leads to another page: symbol, title, optional value, chevron.
// A click anywhere on it emits activated().
class SettingsNavigationRow : public QAbstractButton {
    Q_OBJECT
public:
    SettingsNavigationRow(const QString& icon, const QString& title, DSColorToken iconColor,
        const std::optional<QString>& value = std::nullopt, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool m_hovered = false;
};

// The header of a settings page: a round back button (or close button when
// the page was opened directly and the window can be closed), an optional
// symbol, the title and an optional subtitle.
class SettingsSubpageHeader : public QWidget {
    Q_OBJECT
public:
    SettingsSubpageHeader(const QString& title, const QString& subtitle, const std::optional<QString>& icon,
        DSColorToken iconColor, SettingsPageContext context, QWidget* parent = nullptr);
    QAbstractButton* backButton() const { return m_button; }
    bool closesWindow() const;

private:
    SettingsPageContext m_context;
    QAbstractButton* m_button;
};

// A round borderless icon button: the symbol on a filled circle.
class SettingsRoundButton : public QAbstractButton {
    Q_OBJECT
public:
    SettingsRoundButton(const QString& symbol, qreal symbolSize, DSColorToken circle, QWidget* parent = nullptr);
    QString symbol() const { return m_symbol; }
    QSize sizeHint() const override { return QSize(28, 28); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    qreal m_symbolSize;
    DSColorToken m_circle;
};

// A pop-up menu picker drawn in the design system's look: the chosen item's
// text and an up-down chevron on an inset capsule; a click (or Space or Return
// with focus) opens the list, whose arrow keys start at the current choice.
class SettingsPicker : public QAbstractButton {
    Q_OBJECT
public:
    struct Item {
        QString text;
        QVariant value;
    };
    // Up to this many choices open as a menu; more open as one scrolling
    // column (SettingsPickerList).
    static constexpr int menuItemLimit = 12;
    SettingsPicker(QList<Item> items, QVariant current, int width, QWidget* parent = nullptr);
    QVariant currentValue() const { return m_current; }
    QString currentText() const;
    const QList<Item>& items() const { return m_items; }
    // Selects value as if the user chose it (emits chosen() when it differs).
    void choose(const QVariant& value);
    void setCurrent(const QVariant& value); // no signal
    // Replaces the choices and the current value (no signal); an open menu
    // keeps the choices it was opened with.
    void setItems(QList<Item> items, const QVariant& current);
    QSize sizeHint() const override;

signals:
    void chosen(const QVariant& value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QList<Item> m_items;
    QVariant m_current;
    int m_width;
};

// The choices of a long picker: one scrolling column of rows on a rounded
// surface, opened on the current choice (marked with a check) below its
// picker. The pointer or Up, Down, Page Up, Page Down, Home and End move the
// highlight; a click, Return or Space choose; Escape or a click outside close.
class SettingsPickerList : public QWidget {
    Q_OBJECT
public:
    static constexpr int rowHeight = 28;
    static constexpr int visibleRows = 10;

    SettingsPickerList(const QList<SettingsPicker::Item>& items, const QVariant& current, int minimumWidth,
        QWidget* parent = nullptr);
    ~SettingsPickerList() override;

    // Shows the list with its top-left corner at a global position (kept on
    // the screen) and waits until it closes: the chosen value, or nothing.
    std::optional<QVariant> exec(const QPoint& at);
    int highlightedRow() const { return m_highlighted; }
    // The index of the first row in view.
    int firstVisibleRow() const;
    class QScrollArea* scrollArea() const { return m_scroll; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend class SettingsPickerRows;
    // Highlights a row; one the keys moved to is also scrolled into view (the
    // pointer's row is left where it is, under the pointer, for the click).
    void highlight(int row, bool reveal = true);
    void choose(int row);

    QList<SettingsPicker::Item> m_items;
    int m_current = -1;
    int m_highlighted = -1;
    std::optional<QVariant> m_result;
    class QEventLoop* m_loop = nullptr;
    class QScrollArea* m_scroll;
    QWidget* m_rows;
};

// A segmented control: one segment per item, the chosen one raised. With
// keyboard focus the arrow keys choose the segment before or after.
class SettingsSegmentedPicker : public QWidget {
    Q_OBJECT
public:
    SettingsSegmentedPicker(QList<SettingsPicker::Item> items, QVariant current, int width, QWidget* parent = nullptr);
    QVariant currentValue() const { return m_current; }
    void choose(const QVariant& value);
    void setCurrent(const QVariant& value); // no signal
    QSize sizeHint() const override;

signals:
    void chosen(const QVariant& value);

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QRectF segmentRect(int index) const;

    QList<SettingsPicker::Item> m_items;
    QVariant m_current;
    int m_width;
};

// Gives a text field or editor the design system's text, placeholder and
// selection colours on a clear background, and keeps them in step with the
// appearance.
void settingsStyleTextInput(QWidget* input);

namespace SettingsColors {
// The fixed orange and green of a few rows' symbols.
AdaptiveColor orange();
AdaptiveColor green();
AdaptiveColor blue();
} // namespace SettingsColors
