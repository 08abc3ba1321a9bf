#pragma once

#include "Services/Sync/SyncManagerProtocol.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"

#include <QAbstractButton>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class DSAnimatedValue;
class QMenu;

// The small controls of the history page, each drawn by the design system.

// How the history's controls move.
namespace HistoryMotion {
// Hover feedback: ease-in-out over 0.15 s.
const DSAnimationSpec& hover();
// Selection: ease-in-out over 0.2 s.
const DSAnimationSpec& selection();
// The colour `t` of the way from `from` to `to` (exactly `from` at 0, `to` at 1).
QColor blend(const QColor& from, const QColor& to, qreal t);
} // namespace HistoryMotion

// A pill-shaped pull-down button: symbol, label, chevron. A click opens the menu
// that `content` fills. Active filters are tinted with the brand colour.
class FilterDropdownButton : public QAbstractButton {
    Q_OBJECT
public:
    FilterDropdownButton(const QString& icon, const QString& label, bool isActive, std::function<void(QMenu*)> content,
        QWidget* parent = nullptr);
    QString label() const { return text(); }
    bool isActive() const { return m_active; }
    // A menu filled by the content function (what a click shows).
    QMenu* buildMenu();
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_icon;
    bool m_active;
    std::function<void(QMenu*)> m_content;
    DSAnimatedValue* m_hover;
};

// One selectable tag of the filter bar: "#name" and its count.
class TagChipButton : public QAbstractButton {
    Q_OBJECT
public:
    TagChipButton(const QString& name, qint64 count, bool isSelected, QWidget* parent = nullptr);
    QString name() const { return m_name; }
    bool isSelected() const { return m_selected; }
    // The selected look drawn now, from 0 (not selected) to 1.
    qreal selectionLook() const;
    // Starts from the look of the chip this one replaces and moves to its own.
    void continueFrom(qreal selectionLook);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    qint64 m_count;
    bool m_selected;
    DSAnimatedValue* m_hover;
    DSAnimatedValue* m_selection;
};

// Progress capsules of a card: recording (pulsing dot), processing (turning
// arrows), diarizing (still icon).
class HistoryProgressBadge : public QWidget {
    Q_OBJECT
public:
    enum class Kind { recording, processing, diarizing };
    explicit HistoryProgressBadge(Kind kind, QWidget* parent = nullptr);
    Kind kind() const { return m_kind; }
    QString text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    Kind m_kind;
    DSAnimatedValue* m_motion;
};

// A borderless button whose face is a symbol and an optional text on a rounded
// rectangle: the card's copy, delete, listen, re-transcribe and retry buttons.
class CardActionButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QString icon;
        std::optional<QString> label;
        DSColorToken foreground;
        DSColorToken fill;
        QFont font;
        qreal horizontalPadding = 8;
        qreal verticalPadding = 5;
        qreal iconSize = 11;
        bool spinner = false;
    };
    explicit CardActionButton(Look look, QWidget* parent = nullptr);
    void setLook(Look look);
    const Look& look() const { return m_look; }
    // Drawn at this opacity; at 0 it lets clicks through to what lies below.
    void setOpacity(qreal opacity);
    // The same, reached over a timing (clicks go through at once when fading to 0).
    void fadeTo(qreal opacity, const DSAnimationSpec& spec);
    // The opacity set (the one drawn once a fade has ended).
    qreal opacity() const { return m_opacity; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look m_look;
    DSAnimatedValue* m_spin;
    DSAnimatedValue* m_fade = nullptr; // made on the first fade
    qreal m_opacity = 1;
};

// The header's sync status button; its face, tooltip, enabled state and click
// follow the sync engine's status, pass and unsynced count. Hidden when the
// state asks for the settings and the user has no e-mail account.
class SyncStatusButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Face { none, disabled, needsSettings, error, spinner, synced, unsynced };
    SyncStatusButton(SyncManagerProtocol* sync, std::function<bool()> hasEmailAccount,
        std::function<void()> openSyncSettings, QWidget* parent = nullptr);
    Face face() const { return m_face; }
    // Reads the engine again.
    void refresh();
    QSize sizeHint() const override { return QSize(26, 26); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPointer<SyncManagerProtocol> m_sync;
    std::function<bool()> m_hasEmail;
    std::function<void()> m_openSettings;
    Face m_face = Face::none;
    DSAnimatedValue* m_spin;
};

// A capsule chip with a symbol, a text and a clear cross.
class FilterChip : public QWidget {
    Q_OBJECT
public:
    FilterChip(const QString& icon, const QString& text, std::function<void()> onClear, QWidget* parent = nullptr);
    QAbstractButton* clearButton() const { return m_clear; }
    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_icon;
    QString m_text;
    QAbstractButton* m_clear;
};

// A plain button drawn as a symbol in a circle (search, close, rename, delete).
class CircleIconButton : public QAbstractButton {
    Q_OBJECT
public:
    CircleIconButton(const QString& icon, qreal iconSize, DSColorToken color, DSColorToken fill, int diameter,
        QWidget* parent = nullptr);
    QString iconName() const { return m_icon; }
    QSize sizeHint() const override { return QSize(m_diameter, m_diameter); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_icon;
    qreal m_iconSize;
    DSColorToken m_color;
    DSColorToken m_fill;
    int m_diameter;
};

// A filled rectangle in a colour token (dividers, the filter bar's separator).
class RuleLine : public QWidget {
    Q_OBJECT
public:
    RuleLine(DSColorToken color, QSize size, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DSColorToken m_color;
};

// A picture of what a widget showed before it changed, laid over it and fading out
// over a timing: the change cross-fades. Deletes itself when faded.
class SnapshotFade : public QWidget {
    Q_OBJECT
public:
    SnapshotFade(const QPixmap& snapshot, const DSAnimationSpec& spec, QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_snapshot;
    qreal m_opacity = 1;
};
