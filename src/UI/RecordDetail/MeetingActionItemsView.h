#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

class QVBoxLayout;

// A meeting's action items as a read-only checklist: every "- " or "* " line
// of the text is a row behind an empty box. A text without such lines is shown
// unchanged instead. Item texts are plain (no Markdown).
class MeetingActionItemsView : public QWidget {
    Q_OBJECT
public:
    explicit MeetingActionItemsView(const QString& rawText, QWidget* parent = nullptr);

    static QStringList parseBulletItems(const QString& text);
    bool showsChecklist() const { return !parseBulletItems(m_rawText).isEmpty(); }

private:
    QString m_rawText;
};
