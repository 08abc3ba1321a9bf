#pragma once

#include <QWidget>

// One tip of the last page: a symbol and a text.
class TipRow : public QWidget {
    Q_OBJECT
public:
    TipRow(const QString& icon, const QString& text, QWidget* parent = nullptr);
};

// The last page: done, the two default recording hotkeys and three tips.
class ReadyStepView : public QWidget {
    Q_OBJECT
public:
    explicit ReadyStepView(QWidget* parent = nullptr);
};
