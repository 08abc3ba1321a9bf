#pragma once

#include "UI/RecordDetail/RecordDetailWidgets.h"

#include <QPointer>

class RecordDetailView;
class DSText;
class QLabel;
class QScrollArea;

// The record page's audio card: play/stop, a progress bar that seeks on click
// and drag, elapsed and total time, the files' size, volume, WAV export and
// delete-audio. It follows the shared player (sync()); the page owns it.
class RecordAudioPlayerCard : public ShapeFrame {
    Q_OBJECT
public:
    explicit RecordAudioPlayerCard(RecordDetailView* page, QWidget* parent = nullptr);
    void sync();

    // The seek position for a horizontal position on the bar, 0…1.
    static double seekFraction(double x, double barWidth);

private:
    class ProgressBar;
    RecordDetailView* m_page;
    QAbstractButton* m_play;
    ProgressBar* m_bar;
    DSText* m_elapsed;
    DSText* m_total;
    DSText* m_size;
    ChipButton* m_volume;
};

// The popup of the tag row's add button: title, hint, search field, the
// catalogue tags that can be added (a click adds one) and a row that creates a
// tag from the search text.
class TagPickerPopover : public QWidget {
    Q_OBJECT
public:
    explicit TagPickerPopover(RecordDetailView* page, QWidget* parent = nullptr);
    void sync();

private:
    RecordDetailView* m_page;
    class QLineEdit* m_search;
    QWidget* m_list;
    QPointer<QScrollArea> m_scroll;
};
