#pragma once

#include "UI/DesignSystem/Components/DSText.h"

#include <QAbstractButton>

class QLineEdit;
class QPlainTextEdit;

// Small pieces the voice-commands page and its editor sheet share.

// Fills the widget's background with the canvas colour, following appearance
// and theme changes.
void applyCanvasBackground(QWidget* widget);

// A single-line field in the design system's look, text in the body font.
QLineEdit* textField(const QString& placeholder, QWidget* parent);

// A multi-line editor of the given height inside a rounded box (inset 10 on
// every side, subtle fill, hairline border); *editor receives the editor.
QWidget* textEditorBox(int editorHeight, QPlainTextEdit** editor, QWidget* parent);

// A borderless round button showing a symbol on a filled circle.
class RoundSymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    RoundSymbolButton(const QString& symbol, qreal pointSize, DSColorToken symbolColor, DSColorToken circle,
        int diameter, QWidget* parent = nullptr);
    QString symbol() const { return m_symbol; }
    void setSymbol(const QString& symbol);
    QSize sizeHint() const override { return QSize(m_diameter, m_diameter); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    qreal m_pointSize;
    DSColorToken m_symbolColor;
    DSColorToken m_circle;
    int m_diameter;
};

// A flat button drawn as an optional symbol and a text in one colour, with
// the pointing-hand cursor (links and text buttons).
class FlatTextButton : public QAbstractButton {
    Q_OBJECT
public:
    FlatTextButton(const QString& text, const QFont& font, DSColorToken color, const QString& symbol = {},
        qreal symbolSize = 0, qreal spacing = 5, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QFont m_font;
    DSColorToken m_color;
    QString m_symbol;
    qreal m_symbolSize;
    qreal m_spacing;
};
