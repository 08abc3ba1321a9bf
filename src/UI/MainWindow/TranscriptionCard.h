#pragma once

#include <QStaticText>
#include <QWidget>

#include <functional>
#include <memory>

class CardActionButton;
class PendingAudioPlayer;
class QVBoxLayout;
class TranscriptionRecord;
namespace DSKeyboardFocus {
class IndicatorListener;
}

// Plain text drawn verbatim, wrapped and cut after a number of lines with an
// ellipsis (the card's text preview).
class ClampedText : public QWidget {
    Q_OBJECT
public:
    ClampedText(const QString& text, const QFont& font, std::function<QColor()> color, int maxLines, qreal lineSpacing,
        QWidget* parent = nullptr);
    QString text() const { return m_text; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return QSize(40, heightForWidth(200)); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The lines shown at a width. The lines of the last few widths are kept: layouts
    // ask for the size hints (fixed widths) and the height at the card's width, and
    // the card paints at that width, many times over.
    const QStringList& lines(qreal width) const;
    QString m_text;
    QFont m_font;
    std::function<QColor()> m_color;
    int m_maxLines;
    qreal m_lineSpacing;
    struct Lines {
        qreal width;
        QStringList lines;
    };
    mutable std::vector<Lines> m_lines; // most recent first
    mutable qreal m_staticWidth = -1;
    mutable std::vector<QStaticText> m_staticLines; // the lines at the painted width, shaped once
};

// One record of the history list: time, application, status and tags, the favourite
// star and the figures; the status body; the listen and re-transcribe rows; the
// language, mismatch marker and the copy and delete actions. It follows changes of
// its record and of the shared player. A click outside its buttons opens the record
// unless it is still recording or processing; so do Return and Space on the focused card.
class TranscriptionCard : public QWidget {
    Q_OBJECT
public:
    struct Callbacks {
        std::function<void()> onCopy;
        std::function<void()> onDelete;
        std::function<void()> onRetranscribe; // empty: no re-transcription offered
        std::function<void()> onSelect;
        // A change the card made could not be saved; the card shows the stored state again.
        std::function<void()> onSaveFailed;
    };
    TranscriptionCard(std::shared_ptr<TranscriptionRecord> record, Callbacks callbacks, QWidget* parent = nullptr);
    ~TranscriptionCard() override;

    const std::shared_ptr<TranscriptionRecord>& record() const { return m_record; }
    bool isHovered() const { return m_hovered; }
    // The keyboard focus is on the card or one of its buttons.
    bool hasKeyboardFocus() const { return m_keyboardFocused; }
    // The hover-only actions show: under the pointer or with the keyboard focus.
    bool showsActions() const { return m_hovered || m_keyboardFocused; }
    // The raised look drawn now: 0 at rest, 1 hovered (it follows the pointer over a timing).
    qreal raisedLook() const;
    void setHovered(bool hovered);
    bool isCopied() const { return m_copied; }
    bool isRetranscribing() const { return m_retranscribing; }
    // The audio id listen plays and the playing look compares.
    bool isPlayingThis() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    static constexpr int copiedResetMs = 1500;
    static constexpr int sendingResetMs = 2000;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void scheduleRebuild();
    void copy();
    void retranscribe();
    QWidget* headerRow();
    QWidget* bodyRow();
    QWidget* playButton();
    QWidget* retranscribeButton(const QString& idleKey, const QString& tooltipKey, const QString& objectName);
    QWidget* audioDeletedLabel();
    QWidget* footerRow();
    void updateHoverLooks(bool animated);
    void followKeyboardFocus();

    std::shared_ptr<TranscriptionRecord> m_record;
    Callbacks m_callbacks;
    QVBoxLayout* m_layout;
    QList<QWidget*> m_hoverFaded;
    CardActionButton* m_delete = nullptr;
    class DSAnimatedValue* m_raise; // the raised look drawn, 0 at rest, 1 hovered
    bool m_hovered = false;
    bool m_keyboardFocused = false;
    bool m_copied = false;
    bool m_retranscribing = false;
    bool m_rebuildPending = false;
    // Last, so that it stops first: the ring's changes reach the card only
    // while it is whole.
    std::unique_ptr<DSKeyboardFocus::IndicatorListener> m_indicatorListener;
};
