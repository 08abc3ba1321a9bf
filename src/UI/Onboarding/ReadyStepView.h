#pragma once

#include <QWidget>

// The last page: done, the two recording hotkeys the program listens to (each
// saying so when another program holds it) and three tips.
class ReadyStepView : public QWidget {
    Q_OBJECT
public:
    explicit ReadyStepView(QWidget* parent = nullptr);
};
