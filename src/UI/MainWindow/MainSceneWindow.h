#pragma once

#include <QWidget>

// The scene's main window (1200 × 800 by default, resizable). Its content,
// the history browser, is placed in contentArea().
class MainSceneWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainSceneWindow(QWidget* parent = nullptr);

    QWidget* contentArea() const { return m_content; }

private:
    QWidget* m_content;
};
