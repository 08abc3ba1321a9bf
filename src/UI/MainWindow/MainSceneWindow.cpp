/*
 * Sets up a top-level window that one content widget fills edge to edge.
 */
#include "UI/MainWindow/MainSceneWindow.h"

#include <QVBoxLayout>

MainSceneWindow::MainSceneWindow(QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_content(new QWidget(this))
{
    setWindowTitle(QStringLiteral("Murmelo"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Only the outer margins are zeroed; this inner layout keeps the style's defaults.
    m_content->setLayout(new QVBoxLayout);
    layout->addWidget(m_content);
    resize(1200, 800);
}
