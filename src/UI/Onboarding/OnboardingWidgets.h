#pragma once

#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/Theme/AppTheme.h"

#include <QFont>
#include <QWidget>

#include <functional>
#include <optional>

class QPainter;
class QPainterPath;

// Small painted widgets the onboarding pages are built from. Each reads its
// colour at paint time, so a change of theme or appearance shows at once.

// Wrapped text in one font and colour (at an opacity), with extra line spacing.
class OnboardingText : public QWidget {
    Q_OBJECT
public:
    OnboardingText(QString text, QFont font, AdaptiveColor color, qreal opacity = 1,
        Qt::Alignment alignment = Qt::AlignHCenter, QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    void setText(const QString& text);
    void setColor(const AdaptiveColor& color, qreal opacity = 1);
    void setUnderline(bool on);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QFont m_font;
    AdaptiveColor m_color;
    qreal m_opacity;
    Qt::Alignment m_alignment;
};

// A symbol centred in a box of boxWidth × its point size.
class OnboardingSymbol : public QWidget {
    Q_OBJECT
public:
    OnboardingSymbol(QString name, qreal pointSize, AdaptiveColor color, qreal boxWidth = 0, QWidget* parent = nullptr);

    const QString& name() const { return m_name; }
    void setColor(const AdaptiveColor& color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_name;
    qreal m_pointSize;
    AdaptiveColor m_color;
    qreal m_boxWidth;
};

// One keyboard key drawn around its label.
class OnboardingKeyCap : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingKeyCap(QString label, QWidget* parent = nullptr);

    const QString& label() const { return m_label; }
    // The face is drawn at this scale about its centre; the layout keeps room
    // for 1.1 and does not change.
    void setScale(qreal scale);
    qreal scale() const { return m_scale; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_label;
    qreal m_scale = 1;
};

// The keys of one hotkey: key caps joined by "+", 4 points apart.
class OnboardingKeyCaps : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingKeyCaps(const QStringList& keys, QWidget* parent = nullptr);

    void setKeys(const QStringList& keys);
    QStringList keys() const;
    const QList<OnboardingKeyCap*>& caps() const { return m_caps; }

private:
    QList<OnboardingKeyCap*> m_caps;
};

// A capsule label: text on a tinted capsule.
class OnboardingCapsule : public QWidget {
    Q_OBJECT
public:
    OnboardingCapsule(QString text, QFont font, AdaptiveColor color, qreal fillOpacity, QMargins padding,
        QString symbol = {}, QWidget* parent = nullptr);

    const QString& text() const { return m_text; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QFont m_font;
    AdaptiveColor m_color;
    qreal m_fillOpacity;
    QMargins m_padding;
    QString m_symbol;
};

// A rounded panel: a fill, an optional border inside the edge and an optional
// shadow (drawn in the margin the panel keeps for it).
class OnboardingCard : public QWidget {
    Q_OBJECT
public:
    struct Look {
        AdaptiveColor fill;
        qreal fillOpacity = 1;
        std::optional<AdaptiveColor> border;
        qreal borderOpacity = 1;
        qreal borderWidth = 1;
        qreal radius = 16;
        std::optional<DSShadowStyle> shadow;
    };
    explicit OnboardingCard(Look look, QWidget* parent = nullptr);

    void setLook(Look look);
    const Look& look() const { return m_look; }
    // Room kept around the panel for its shadow.
    int shadowMargin() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look m_look;
};

// The large mark at the top of a page: a face of side × side, a rounded square
// or a circle, with a soft shadow drawn in the margin the widget keeps around
// it. The shadow and the face are read at paint time.
class OnboardingHeroIcon : public QWidget {
    Q_OBJECT
public:
    struct Look {
        int side = 64;
        int margin = 16;
        std::optional<qreal> cornerRadius; // none: a circle
        std::function<DSShadowStyle()> shadow;
        // Draws on the face: box is the face's square, shape its outline.
        std::function<void(QPainter& painter, const QRectF& box, const QPainterPath& shape)> face;
    };
    explicit OnboardingHeroIcon(Look look, QWidget* parent = nullptr);

    int margin() const { return m_look.margin; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look m_look;
};

// One line of a short list: a brand-coloured symbol centred in a box of fixed
// width, then the text in the foreground colour.
class OnboardingListLine : public QWidget {
    Q_OBJECT
public:
    struct Look {
        qreal symbolSize;
        qreal symbolBoxWidth;
        int spacing;
        QFont font;
    };
    OnboardingListLine(const QString& icon, const QString& text, const Look& look, QWidget* parent = nullptr);
};

namespace OnboardingUI {
// The text of an interface key in the current language.
QString t(const char* key);
// The "rounded" system font of the pages.
QFont rounded(qreal size, int weight = QFont::Normal);
// The key-cap labels of the hotkeys the program listens to: the stored hold
// and toggle hotkeys.
QStringList holdHotkeyKeys();
QStringList toggleHotkeyKeys();
// Runs changed, while context lives, whenever a hotkey is saved anew.
void followHotkeyChanges(QObject* context, std::function<void()> changed);
} // namespace OnboardingUI
