#pragma once

#include "Data/Models/MeetingSegment.h"

#include <QColor>
#include <QMap>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

class QHBoxLayout;
class QLineEdit;
class QTextEdit;

// A diarized meeting as a conversation: a row of speaker chips (a click
// renames the speaker for this record) and one card per run of consecutive
// segments of one speaker, with the speaker's name, the run's time range and
// its text. Each speaker keeps the palette colour of its first appearance.
// The cards are one selectable read-only document, so long meetings stay
// quick to show and any part of the conversation can be copied.
class MeetingSpeakersView : public QWidget {
    Q_OBJECT
public:
    struct SpeakerGroup {
        QUuid id;
        QString speakerId;
        QString speakerLabel;
        QString startFormatted;
        QString endFormatted;
        QStringList texts;
    };
    struct Speaker {
        QString id;
        QString label;
        friend bool operator==(const Speaker&, const Speaker&) = default;
    };

    MeetingSpeakersView(
        std::vector<MeetingSegment> segments, QMap<QString, QString> speakerNames, QWidget* parent = nullptr);

    static const std::vector<QColor>& colors();
    static std::vector<Speaker> uniqueSpeakers(const std::vector<MeetingSegment>& segments);
    static QColor colorForSpeaker(const QString& speakerId, const std::vector<Speaker>& speakers);
    static std::vector<SpeakerGroup> grouped(const std::vector<MeetingSegment>& segments);

    const QMap<QString, QString>& speakerNames() const { return m_speakerNames; }
    // Replaces the names from outside (the page's copy changed); no signal.
    void setSpeakerNames(const QMap<QString, QString>& names);
    const std::optional<QString>& editingSpeakerId() const { return m_editingSpeakerId; }
    QString editingName() const;

    // What a click on a chip (or Return or Space on it) and the rename
    // field's Return and Escape do. A rename ended from the keyboard gives the
    // focus back to the speaker's chip.
    void beginEditing(const QString& speakerId);
    void setEditingName(const QString& name);
    void submitEditing();
    void cancelEditing();

    // The conversation document (built now when it is still pending).
    QTextEdit* conversation();
    int chipCount() const;
    // Where the conversation's card at index is painted, in its viewport's
    // coordinates (empty when there is no such card).
    QRectF cardRect(int index);

signals:
    // A rename was stored into the names (the whole new map).
    void speakerNamesEdited(const QMap<QString, QString>& names);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString displayName(const QString& speakerId, const QString& label) const;
    void rebuildChips();
    void focusChip(const QString& speakerId);
    void rebuildConversation();
    void buildConversation();

    std::vector<MeetingSegment> m_segments;
    std::vector<Speaker> m_speakers;
    QMap<QString, QString> m_speakerNames;
    std::optional<QString> m_editingSpeakerId;
    QHBoxLayout* m_chipRow;
    QLineEdit* m_editor = nullptr;
    QTextEdit* m_conversation;
    // The conversation is built when first shown, at its real width: laying
    // out a long meeting at a provisional width would cost a second layout.
    bool m_conversationDirty = true;
};
