#pragma once

#include <QWidget>

// The last page: done, the two default recording hotkeys and three tips.
class ReadyStepView : public QWidget {
    Q_OBJECT
public:
    explicit ReadyStepView(QWidget* parent = nullptr);
};
