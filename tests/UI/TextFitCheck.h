#pragma once

// Finds the interface texts (those of the string table, in the current
// language) a window draws that do not fit: cut by the edge of the widget
// that draws them, of a parent, or of the window, shortened with an
// ellipsis, or wrapped inside a word: a line that ends or starts in the
// middle of a word (in Japanese, of a katakana word, a kanji compound, a
// hiragana word or a word and its inflection), or, in Chinese, one character
// standing alone on a line. It looks at what is drawn, so labels, the design
// system's text widgets and texts painted by hand (buttons, chips, rows) are
// all seen.

#include <QList>
#include <QString>

class QWidget;

namespace TextFitCheck {

// One line of text drawn, and what kept it from showing whole.
struct Finding {
    QString text;
    QString problem;
};

// Renders window at its present size and returns each text that does not fit,
// saving the rendering to picture when it is given. Texts in a scroll area may
// lie wholly past its top and bottom (they scroll into view), but a line its
// edge cuts through is cut (the first view shows half of it); the content of
// each scroll area is checked on its own at its full size as well.
QList<Finding> unfittingTexts(QWidget* window, const QString& picture = {});

// The findings as lines for a test message, prefixed with where they were seen.
QString describe(const QString& where, const QList<Finding>& findings);

// A test failure naming each text of window that does not fit, seen as
// "where". With picture, saves window to picture + "-light.png" and, in the
// dark appearance, to picture + "-dark.png".
void expectEveryTextFits(QWidget* window, const QString& where, const QString& picture = {});

// What a fit test runs with: the interface's fonts, the light appearance and
// no animations, and,
// once it ends however it ends, English, the desktop's appearance and
// animations again.
class Run {
public:
    Run();
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // build/tests/gallery/fit/, made when missing.
    static QString folder();
};

} // namespace TextFitCheck
