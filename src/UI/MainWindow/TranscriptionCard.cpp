#include "UI/MainWindow/TranscriptionCard.h"

#include "Async/Clock.h"
#include "Core/NotificationCenter.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Data/Persistence/ModelContext.h"
#include "Data/Persistence/PersistenceError.h"
#include "Features/History/HistoryCardModel.h"
#include "Features/History/HistoryFilter.h"
#include "Features/History/PendingTranscriptionStatus.h"
#include "Localization/InterfaceLocale.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "Services/Network/NetworkMonitorService.h"
#include "Services/PendingQueue/PendingAudioPlayer.h"
#include "Services/PendingQueue/PendingTranscriptionAttempts.h"
#include "Services/Settings/UserSettings.h"
#include "UI/DesignSystem/Components/DSBadge.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/MainWindow/HistoryControls.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>
#include <QTextLayout>
#include <QtMath>

#include <cmath>

using namespace HistoryCardModel;

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

QColor resolved(const AdaptiveColor& c)
{
    return c.resolved();
}

QFont weighted(QFont font, DSFont::Weight weight)
{
    font.setWeight(QFont::Weight(DSFont::numericWeight(weight)));
    return font;
}

// A short text in a capsule: the card's tag chips and language chip.
class CapsuleLabel : public QWidget {
public:
    CapsuleLabel(
        const QString& text, QFont font, DSColorToken color, DSColorToken fill, qreal hPad, qreal vPad, QWidget* parent)
        : QWidget(parent)
        , m_font(std::move(font))
        , m_color(std::move(color))
        , m_fill(std::move(fill))
        , m_hPad(hPad)
        , m_vPad(vPad)
    {
        setText(text);
        DSPaint::repaintOnStyleChanges(this);
    }
    QString text() const { return m_text; }
    void setText(const QString& text)
    {
        m_text = text;
        setAccessibleName(text); // drawn, not a label: read out by its name
        setFixedSize(widthFor(text), qCeil(QFontMetricsF(m_font).height() + 2 * m_vPad));
        update();
    }
    // The width the capsule takes for a text.
    int widthFor(const QString& text) const
    {
        return qCeil(QFontMetricsF(m_font).horizontalAdvance(text) + 2 * m_hPad);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        DSPaint::fill(p, DSPaint::capsule(QRectF(rect())), m_fill().resolved());
        p.setFont(m_font);
        p.setPen(m_color().resolved());
        p.drawText(dsLabelCentered(QRectF(rect())), Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
    QFont m_font;
    DSColorToken m_color;
    DSColorToken m_fill;
    qreal m_hPad;
    qreal m_vPad;
};

// The card's tag chips on one line: as many as fit whole, in stored order,
// then a "+N" chip that counts the rest. It gives up width before anything
// else in the header row does, down to the "+N" chip alone.
class CardTagRow : public QWidget {
public:
    CardTagRow(const QStringList& tags, QWidget* parent)
        : QWidget(parent)
    {
        const auto chip = [this](const QString& text) {
            return new CapsuleLabel(
                text, weighted(DSFont::labelSmall(), DSFont::Weight::semibold), [] { return DSColor::Brand::base(); },
                [] { return DSColor::opacity(DSColor::Brand::subtle(), 0.8); }, 8, 4, this);
        };
        for (const QString& tag : tags) {
            auto* c = chip(QStringLiteral("#") + tag);
            c->setObjectName(QStringLiteral("history.card.tag"));
            m_chips << c;
        }
        m_more = chip(QString());
        m_more->setObjectName(QStringLiteral("history.card.moreTags"));
        m_more->hide();
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        arrange();
    }
    QSize sizeHint() const override { return QSize(widthShowing(m_chips.size()), chipHeight()); }
    QSize minimumSizeHint() const override { return QSize(widthShowing(0), chipHeight()); }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        arrange();
    }

private:
    static constexpr int kSpacing = 8;
    int chipHeight() const { return m_more->height(); }
    static QString moreText(qsizetype hidden) { return QStringLiteral("+") + QString::number(hidden); }
    // The width the row takes with the first `shown` chips and, for the rest, the "+N" chip.
    int widthShowing(qsizetype shown) const
    {
        int w = 0;
        for (qsizetype i = 0; i < shown; ++i)
            w += m_chips[i]->width() + (i > 0 ? kSpacing : 0);
        if (shown < m_chips.size())
            w += (shown > 0 ? kSpacing : 0) + m_more->widthFor(moreText(m_chips.size() - shown));
        return w;
    }
    void arrange()
    {
        qsizetype shown = m_chips.size();
        while (shown > 0 && widthShowing(shown) > width())
            --shown;
        int x = 0;
        for (qsizetype i = 0; i < m_chips.size(); ++i) {
            m_chips[i]->setVisible(i < shown);
            if (i < shown) {
                m_chips[i]->move(x, 0);
                x += m_chips[i]->width() + kSpacing;
            }
        }
        m_more->setVisible(shown < m_chips.size());
        if (shown < m_chips.size()) {
            m_more->setText(moreText(m_chips.size() - shown));
            m_more->move(x, 0);
        }
    }

    QList<CapsuleLabel*> m_chips;
    CapsuleLabel* m_more;
};

// A symbol of a fixed box with a tooltip (the mismatch marker, the app dot).
class SymbolMark : public QWidget {
public:
    SymbolMark(const QString& name, qreal size, DSColorToken color, QSize box, QWidget* parent)
        : QWidget(parent)
        , m_name(name)
        , m_size(size)
        , m_color(std::move(color))
    {
        setFixedSize(box);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (m_name.isEmpty()) {
            p.setBrush(m_color().resolved());
            p.setPen(Qt::NoPen);
            p.drawEllipse(QRectF(rect()).center(), m_size / 2, m_size / 2);
            return;
        }
        Symbols::paint(p, QRectF(rect()), m_name, m_size, m_color().resolved());
    }

private:
    QString m_name;
    qreal m_size;
    DSColorToken m_color;
};

DSText* label(const QString& text, const QFont& font, DSColorToken color, QWidget* parent)
{
    return new DSText(text, font, std::move(color), parent);
}

QHBoxLayout* row(QWidget* owner, int spacing)
{
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

DSBadgeVariant variantNamed(const QString& name)
{
    if (name == QLatin1String("warning"))
        return DSBadgeVariant::warning;
    if (name == QLatin1String("error"))
        return DSBadgeVariant::error;
    if (name == QLatin1String("success"))
        return DSBadgeVariant::success;
    return DSBadgeVariant::brand;
}

constexpr int kShadowInset = 6;
constexpr qreal kCardRadius = 14;

// A shadow drawn inside the card's own widget must end within the room around the
// body, or the widget's edge cuts it off as a hard band; a larger one is scaled
// down, its strength kept.
DSShadowStyle fittedShadow(const DSShadowStyle& style, qreal room)
{
    const qreal extent = style.radius + std::max(qAbs(style.x), qAbs(style.y));
    if (extent <= room)
        return style;
    const qreal factor = room / extent;
    DSShadowStyle fitted = style;
    fitted.radius *= factor;
    fitted.x *= factor;
    fitted.y *= factor;
    return fitted;
}

// The card's chrome, drawn in nine slices from one small card per look, colour and
// pixel ratio: blurring a whole card on every paint costs a frame, and so does
// stroking its rounded outline. The patch holds the blurred shadow and, when the
// card sits on whole device pixels (every card at rest), its fill and outline
// too; a card between pixels (the raised, hovered one) gets those drawn here.
void drawCardChrome(QPainter& painter, const QRectF& card, const DSShadowStyle& style, const QColor& fill,
    const QColor& stroke, qreal strokeWidth, qreal dpr, bool withFillAndOutline = true)
{
    const QColor color = style.color.resolved();
    const auto whole = [](qreal v) { return v == std::floor(v); };
    const bool aligned
        = whole(dpr) && whole(card.left()) && whole(card.top()) && whole(card.width()) && whole(card.height());
    const int blur = qCeil(style.radius);
    const int corner = qCeil(kCardRadius) + blur; // the part of a side that is not straight
    const int edge = blur + qCeil(std::max(qAbs(style.x), qAbs(style.y))); // room beyond the card
    const qreal s[] = {0, qreal(edge + corner), qreal(edge + corner + 1), qreal(2 * (edge + corner) + 1)};
    // Cuts on whole device pixels, so that neighbouring slices meet without a seam
    // (a raised card sits between pixels; its shadow is soft enough to move by one).
    const auto snap = [dpr](qreal v) { return std::round(v * dpr) / dpr; };
    const qreal tx[] = {snap(card.left() - edge), snap(card.left() + corner), snap(card.right() - corner),
        snap(card.right() + edge)};
    const qreal ty[] = {snap(card.top() - edge), snap(card.top() + corner), snap(card.bottom() - corner),
        snap(card.bottom() + edge)};
    const bool fits = tx[2] >= tx[1] && ty[2] >= ty[1]; // at least two corners long
    const bool withBody = withFillAndOutline && aligned && fits;
    if (fits && (color.alpha() != 0 || withBody)) {
        struct Key {
            qreal radius, x, y, dpr;
            QRgb shadow;
            bool withBody;
            QRgb fill, stroke;
            qreal strokeWidth;
            bool operator==(const Key&) const = default;
        };
        static std::vector<std::pair<Key, QImage>> cache;
        const Key key {style.radius, style.x, style.y, dpr, color.rgba(), withBody, withBody ? fill.rgba() : 0,
            withBody ? stroke.rgba() : 0, withBody ? strokeWidth : 0};
        QImage patch;
        for (const auto& entry : cache) {
            if (entry.first == key)
                patch = entry.second;
        }
        const int side = 2 * (edge + corner) + 1;
        if (patch.isNull()) {
            patch = QImage(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
            patch.setDevicePixelRatio(dpr);
            patch.fill(Qt::transparent);
            QPainter p(&patch);
            p.setRenderHint(QPainter::Antialiasing);
            const QRectF body(edge, edge, 2 * corner + 1, 2 * corner + 1);
            DSPaint::shadow(p, DSPaint::roundedRect(body, kCardRadius), style);
            if (withBody) {
                DSPaint::fill(p, DSPaint::roundedRect(body, kCardRadius), fill);
                DSPaint::strokeInside(p, body, kCardRadius, stroke, strokeWidth);
            }
            p.end();
            if (cache.size() > 16)
                cache.clear();
            cache.emplace_back(key, patch);
        }
        // Source cuts (points) and target cuts: the corners keep their size, the middles stretch.
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                const QRectF target(QPointF(tx[col], ty[row]), QPointF(tx[col + 1], ty[row + 1]));
                const QRectF source(QPointF(s[col] * dpr, s[row] * dpr), QPointF(s[col + 1] * dpr, s[row + 1] * dpr));
                painter.drawImage(target, patch, source);
            }
        }
    }
    if (withBody || !withFillAndOutline)
        return;
    DSPaint::fill(painter, DSPaint::roundedRect(card, kCardRadius), fill);
    DSPaint::strokeInside(painter, card, kCardRadius, stroke, strokeWidth);
}

} // namespace

// MARK: ClampedText

ClampedText::ClampedText(const QString& text, const QFont& font, std::function<QColor()> color, int maxLines,
    qreal lineSpacing, QWidget* parent)
    : QWidget(parent)
    , m_text(text)
    , m_font(font)
    , m_color(std::move(color))
    , m_maxLines(maxLines)
    , m_lineSpacing(lineSpacing)
{
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

const QStringList& ClampedText::lines(qreal width) const
{
    for (size_t k = 0; k < m_lines.size(); ++k) {
        if (m_lines[k].width == width) {
            if (k != 0)
                std::swap(m_lines[k], m_lines[0]);
            return m_lines[0].lines;
        }
    }
    if (m_lines.size() >= 4)
        m_lines.pop_back();
    m_lines.insert(m_lines.begin(), Lines {width, {}});
    QStringList& out = m_lines[0].lines;
    const QFontMetricsF fm(m_font);
    QString flat = m_text;
    const QStringList paragraphs = flat.split(QLatin1Char('\n'));
    for (int pi = 0; pi < paragraphs.size() && out.size() < m_maxLines; ++pi) {
        QTextLayout layout(paragraphs[pi], m_font);
        layout.beginLayout();
        while (out.size() < m_maxLines) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(std::max<qreal>(1, width));
            out << paragraphs[pi].mid(line.textStart(), line.textLength());
        }
        layout.endLayout();
        if (paragraphs[pi].isEmpty() && out.size() < m_maxLines && layout.lineCount() == 0)
            out << QString();
    }
    // The last line shown ends with an ellipsis when text is left over.
    qsizetype shown = 0;
    for (const QString& l : out)
        shown += l.size() + 1;
    if (shown < m_text.size() + 1 && !out.isEmpty())
        out.last() = fm.elidedText(out.last().trimmed() + QStringLiteral(" \u2026 \u2026"), Qt::ElideRight, width)
                         .replace(QStringLiteral(" \u2026 \u2026"), QStringLiteral("\u2026"));
    return out;
}

int ClampedText::heightForWidth(int width) const
{
    const int n = std::max<int>(1, int(lines(width).size()));
    const QFontMetricsF fm(m_font);
    return qCeil(n * fm.height() + (n - 1) * m_lineSpacing);
}

QSize ClampedText::sizeHint() const
{
    return QSize(300, heightForWidth(300));
}

void ClampedText::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setFont(m_font);
    p.setPen(m_color());
    const QFontMetricsF fm(m_font);
    const QStringList& shown = lines(width());
    if (m_staticWidth != width()) {
        m_staticWidth = width();
        m_staticLines.clear();
        for (const QString& line : shown) {
            QStaticText text(line);
            text.setTextFormat(Qt::PlainText);
            text.prepare(QTransform(), m_font);
            m_staticLines.push_back(std::move(text));
        }
    }
    qreal y = 0;
    for (const QStaticText& line : m_staticLines) {
        p.drawStaticText(QPointF(0, y), line);
        y += fm.height() + m_lineSpacing;
    }
}

// MARK: TranscriptionCard

TranscriptionCard::TranscriptionCard(std::shared_ptr<TranscriptionRecord> record, Callbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , m_record(std::move(record))
    , m_callbacks(std::move(callbacks))
    , m_layout(new QVBoxLayout(this))
    , m_raise(new DSAnimatedValue(this, 0))
{
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab (and the list's arrow keys); a click opens the record instead.
    setFocusPolicy(Qt::TabFocus);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    m_layout->setContentsMargins(20 + kShadowInset, 18 + kShadowInset, 20 + kShadowInset, 18 + kShadowInset);
    m_layout->setSpacing(16);
    // The focus indicator goes around the card's body, inside its shadow's room.
    DSKeyboardFocus::setShape(this, kCardRadius, QMargins(kShadowInset, kShadowInset, kShadowInset, kShadowInset));
    DSPaint::repaintOnStyleChanges(this);
    connect(m_record.get(), &PersistentModel::fieldChanged, this, &TranscriptionCard::scheduleRebuild);
    connect(
        &PendingAudioPlayer::shared(), &PendingAudioPlayer::stateChanged, this, &TranscriptionCard::scheduleRebuild);
    // A recording waiting on disk says whether it is transcribed now, or
    // waits for the network or the service.
    connect(&NetworkMonitorService::shared(), &NetworkMonitorService::connectivityChanged, this, [this] {
        if (m_record->status() == QLatin1String(TranscriptionRecord::StatusPendingTranscription))
            scheduleRebuild();
    });
    connect(&PendingTranscriptionAttempts::shared(), &PendingTranscriptionAttempts::changed, this,
        [this](const QString& pendingAudioId) {
            if (m_record->pendingAudioId() == pendingAudioId)
                scheduleRebuild();
        });
    // A click elsewhere takes the ring away, and with it the buttons it showed.
    m_indicatorListener = DSKeyboardFocus::onIndicatorChange([this] { followKeyboardFocus(); });
    rebuild();
}

TranscriptionCard::~TranscriptionCard() = default;

void TranscriptionCard::scheduleRebuild()
{
    // Several fields change together; the card is built once for them.
    if (m_rebuildPending)
        return;
    m_rebuildPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_rebuildPending = false;
            rebuild();
        },
        Qt::QueuedConnection);
}

bool TranscriptionCard::isPlayingThis() const
{
    const PendingAudioPlayer& player = PendingAudioPlayer::shared();
    const auto id = playbackId(*m_record);
    return player.isPlaying() && id && player.currentRecordingId() == id;
}

void TranscriptionCard::rebuild()
{
    // A control of the card that has the focus keeps it: the card holds it
    // while the rows are built anew, then hands it to the control that
    // replaces it (the one with the same name), so that the next Tab goes on
    // from there and not from the window's first control.
    QWidget* focus = window()->focusWidget();
    const bool keepFocus = focus && isAncestorOf(focus);
    const QString focusName = keepFocus ? focus->objectName() : QString();
    if (keepFocus)
        setFocus(Qt::OtherFocusReason);
    m_hoverFaded.clear();
    m_delete = nullptr;
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        if (QWidget* w = item->widget())
            delete w;
        delete item;
    }
    m_layout->addWidget(headerRow());
    if (QWidget* body = bodyRow())
        m_layout->addWidget(body);
    const QString status = m_record->status();
    const bool onDisk = m_record->hasAudioOnDisk();
    if (showsPlaybackRow(status, onDisk)) {
        auto* holder = new QWidget(this);
        auto* layout = row(holder, 8);
        layout->addWidget(playButton());
        layout->addStretch();
        m_layout->addWidget(holder);
    }
    if (showsRetranscriptionRow(*m_record)) {
        auto* holder = new QWidget(this);
        auto* layout = row(holder, 8);
        layout->addWidget(
            new DSBadge(t("history.offline"), DSBadgeVariant::warning, QStringLiteral("wifi.slash"), holder));
        if (onDisk)
            layout->addWidget(retranscribeButton(QStringLiteral("history.reTranscribe"),
                QStringLiteral("history.sendForReTranscription"), QStringLiteral("history.card.retranscribe")));
        else
            layout->addWidget(audioDeletedLabel());
        layout->addStretch();
        m_layout->addWidget(holder);
    }
    m_layout->addWidget(footerRow());
    // Focus moving among the card's buttons shows or hides the hover-only ones.
    // Tab goes from the card through them top to bottom (new widgets join the
    // end of the window's chain; these are moved back behind the card).
    // Each is named by the record too (with its object name, and whatever its
    // text says now: a star's changes with the record), so that the window
    // finds the very control that held the keys when it gives them back after
    // a rebuild.
    const QString recordKey = m_record->id().toString(QUuid::WithoutBraces);
    setProperty("focusKey", recordKey);
    QWidget* previous = this;
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) {
        button->installEventFilter(this);
        if (button->focusPolicy() & Qt::TabFocus) {
            setTabOrder(previous, button);
            previous = button;
            button->setProperty("focusKey", recordKey);
        }
    }
    updateHoverLooks(false);
    updateGeometry();
    if (keepFocus && !focusName.isEmpty()) {
        if (auto* replacement = findChild<QWidget*>(focusName); replacement && replacement->isEnabled())
            replacement->setFocus(Qt::OtherFocusReason);
    }
}

QWidget* TranscriptionCard::headerRow()
{
    auto* holder = new QWidget(this);
    auto* layout = row(holder, 8);
    layout->addWidget(label(
        creationTimeText(m_record->createdAt(), interfaceLocale()), DSFont::labelSmall(),
        [] { return DSColor::textSecondary(); }, holder));
    if (const auto app = m_record->sourceApp(); app && !HistoryFilter::isHiddenName(*app)) {
        layout->addWidget(new SymbolMark(
            QString(), 3, [] { return DSColor::textTertiary(); }, QSize(3, 12), holder));
        auto* name = label(
            *app, DSFont::labelSmall(), [] { return DSColor::textTertiary(); }, holder);
        name->setObjectName(QStringLiteral("history.card.app"));
        layout->addWidget(name);
    }
    switch (progressBadge(m_record->status())) {
    case ProgressBadge::recording:
        layout->addWidget(new HistoryProgressBadge(HistoryProgressBadge::Kind::recording, holder));
        break;
    case ProgressBadge::processing:
        layout->addWidget(new HistoryProgressBadge(HistoryProgressBadge::Kind::processing, holder));
        break;
    case ProgressBadge::diarizing:
        layout->addWidget(new HistoryProgressBadge(HistoryProgressBadge::Kind::diarizing, holder));
        break;
    case ProgressBadge::none: break;
    }
    if (m_record->isMeetingMode())
        layout->addWidget(
            new DSBadge(t("history.meeting"), DSBadgeVariant::success, QStringLiteral("person.2.fill"), holder));
    if (const auto badge = statusBadge(m_record->status(), m_record->hasAudioOnDisk())) {
        auto* b = new DSBadge(
            LocalizationManager::shared().t(badge->textKey), variantNamed(badge->variant), badge->icon, holder);
        b->setObjectName(QStringLiteral("history.card.status"));
        layout->addWidget(b);
    }
    if (const QStringList tags = visibleTags(m_record->tagNames()); !tags.isEmpty()) {
        auto* chips = new CardTagRow(tags, holder);
        chips->setObjectName(QStringLiteral("history.card.tags"));
        layout->addWidget(chips);
    }
    layout->addStretch();

    const bool favourite = m_record->isFavorite();
    auto* star = new CardActionButton(
        {favourite ? QStringLiteral("star.fill") : QStringLiteral("star"), std::nullopt,
            favourite ? DSColorToken([] { return DSColor::fixed(QColor(255, 204, 0)); })
                      : DSColorToken([] { return DSColor::opacity(DSColor::textTertiary(), 0.4); }),
            [] { return DSColor::fixed(Qt::transparent); }, DSFont::labelSmall(), 2, 2, 14, false},
        holder);
    star->setObjectName(QStringLiteral("history.card.star"));
    star->setToolTip(favourite ? QStringLiteral("Remove from favorites") : QStringLiteral("Add to favorites"));
    connect(star, &QAbstractButton::clicked, this, [this, record = m_record] {
        const bool wasFavourite = record->isFavorite();
        const auto updatedAt = record->updatedAt();
        const auto syncedAt = record->syncedAt();
        record->toggleFavorite();
        // Saved at once, as every change a view makes to a record. A refused
        // save puts the stored state back, so the star never shows what the
        // store does not hold, and says so.
        if (ModelContext* context = record->modelContext()) {
            try {
                context->save();
            } catch (const PersistenceError&) {
                record->setIsFavorite(wasFavourite);
                record->setUpdatedAt(updatedAt);
                record->setSyncedAt(syncedAt);
                scheduleRebuild();
                if (m_callbacks.onSaveFailed)
                    m_callbacks.onSaveFailed();
            }
        }
    });
    if (!favourite)
        m_hoverFaded << star;
    layout->addWidget(star);

    auto* figures = new QWidget(holder);
    auto* figuresLayout = row(figures, 6);
    for (const QString& text : QStringList {
             QString::number(m_record->wordCount()) + QLatin1Char('w'), formatDuration(m_record->durationMs())}) {
        auto* figure = label(
            text, DSFont::labelSmall(), [] { return DSColor::textTertiary(); }, figures);
        figure->setTabularDigits(true);
        figuresLayout->addWidget(figure);
    }
    layout->addWidget(figures);
    return holder;
}

QWidget* TranscriptionCard::bodyRow()
{
    const QString status = m_record->status();
    const auto preview = [this](const QString& text) {
        auto* w = new ClampedText(
            text, DSFont::body(), [] { return DSColor::textPrimary().resolved(); }, 3, 6, this);
        w->setObjectName(QStringLiteral("history.card.preview"));
        return w;
    };
    const auto caption = [this](const QString& text, QWidget* parent) {
        return label(
            text, DSFont::caption(), [] { return DSColor::textSecondary(); }, parent);
    };
    switch (body(status,
        status == QLatin1String(TranscriptionRecord::StatusDiarizing) ? m_record->displayMeetingPlainTextForUI()
                                                                      : QString())) {
    case Body::none: return nullptr;
    case Body::preview: return preview(m_record->displayMeetingPlainTextForUI());
    case Body::unrecognized: {
        auto* holder = new QWidget(this);
        auto* v = new QVBoxLayout(holder);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(8);
        v->addWidget(caption(t("history.noSpeechDetected"), holder));
        auto* actions = new QWidget(holder);
        auto* h = row(actions, 8);
        if (m_record->hasAudioOnDisk()) {
            h->addWidget(playButton());
            if (m_callbacks.onRetranscribe)
                h->addWidget(retranscribeButton(QStringLiteral("common.retry"),
                    QStringLiteral("history.retryTranscription"), QStringLiteral("history.card.retry")));
        } else {
            h->addWidget(audioDeletedLabel());
        }
        h->addStretch();
        v->addWidget(actions);
        return holder;
    }
    case Body::pending: {
        auto* holder = new QWidget(this);
        auto* v = new QVBoxLayout(holder);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(8);
        if (!m_record->text().isEmpty())
            v->addWidget(preview(m_record->text()));
        if (m_record->hasAudioOnDisk()) {
            const char* waiting = "detail.waitingInQueue";
            switch (pendingTranscriptionStatus(*m_record)) {
            case PendingTranscriptionStatus::transcribing: waiting = "detail.transcribingStatus"; break;
            case PendingTranscriptionStatus::waitingOffline: waiting = "history.willBeTranscribedWhenOnline"; break;
            case PendingTranscriptionStatus::waitingForService: waiting = "history.waitingForService"; break;
            case PendingTranscriptionStatus::waitingInQueue: break;
            }
            v->addWidget(caption(t(waiting) + QStringLiteral(" (")
                    + formatDuration(m_record->durationMs()) + QLatin1Char(')'),
                holder));
        } else {
            auto* line = new QWidget(holder);
            auto* h = row(line, 6);
            auto* spinner = new CardActionButton(
                {QString(), std::nullopt, [] { return DSColor::textSecondary(); },
                    [] { return DSColor::fixed(Qt::transparent); }, DSFont::caption(), 0, 0, 10, true},
                line);
            spinner->setEnabled(false);
            h->addWidget(spinner);
            h->addWidget(caption(t("history.beingProcessed"), line));
            h->addStretch();
            v->addWidget(line);
        }
        return holder;
    }
    case Body::finished: break;
    }
    const QString text = displayText(*m_record);
    if (!text.isEmpty())
        return preview(text);
    QFont italic = DSFont::body();
    italic.setItalic(true);
    auto* empty = new ClampedText(
        t("history.emptyRecording"), italic, [] { return DSColor::textDisabled().resolved(); }, 3, 0, this);
    empty->setObjectName(QStringLiteral("history.card.emptyRecording"));
    return empty;
}

QWidget* TranscriptionCard::playButton()
{
    const bool playing = isPlayingThis();
    auto* button
        = new CardActionButton({playing ? QStringLiteral("stop.fill") : QStringLiteral("play.fill"),
                                   t(playing ? "history.stop" : "history.listen"), [] { return DSColor::foreground(); },
                                   [] { return DSColor::themeSurface(); }, DSFont::caption(), 12, 5, 11, false},
            this);
    button->setObjectName(QStringLiteral("history.card.listen"));
    button->setToolTip(t("history.playAudioRecording"));
    connect(button, &QAbstractButton::clicked, this, [record = m_record] {
        // The audio that is on disk, kept audio included.
        if (const auto id = playbackId(*record))
            PendingAudioPlayer::shared().togglePlayback(*id);
    });
    return button;
}

QWidget* TranscriptionCard::retranscribeButton(
    const QString& idleKey, const QString& tooltipKey, const QString& objectName)
{
    auto* button = new CardActionButton(
        {QStringLiteral("arrow.clockwise"),
            LocalizationManager::shared().t(m_retranscribing ? QStringLiteral("history.sending") : idleKey),
            [] { return DSColor::Brand::base(); }, [] { return DSColor::Brand::subtle(); }, DSFont::caption(), 12, 5,
            11, m_retranscribing},
        this);
    button->setObjectName(objectName);
    button->setToolTip(LocalizationManager::shared().t(tooltipKey));
    button->setEnabled(!m_retranscribing);
    connect(button, &QAbstractButton::clicked, this, &TranscriptionCard::retranscribe);
    return button;
}

QWidget* TranscriptionCard::audioDeletedLabel()
{
    auto* holder = new QWidget(this);
    holder->setObjectName(QStringLiteral("history.card.audioDeleted"));
    auto* h = row(holder, 4);
    h->addWidget(new SymbolMark(
        QStringLiteral("slash.circle"), 11, [] { return DSColor::textTertiary(); }, QSize(13, 13), holder));
    h->addWidget(label(
        t("history.audioDeleted"), DSFont::caption(), [] { return DSColor::textTertiary(); }, holder));
    return holder;
}

QWidget* TranscriptionCard::footerRow()
{
    auto* holder = new QWidget(this);
    auto* layout = row(holder, 8);
    const QString code = languageCode(m_record->languageDetected());
    if (!code.isEmpty()) {
        auto* chip = new CapsuleLabel(
            code.toUpper(), weighted(DSFont::labelSmall(), DSFont::Weight::semibold),
            [] { return DSColor::textTertiary(); }, [] { return DSColor::themeSurface(); }, 8, 3, holder);
        chip->setObjectName(QStringLiteral("history.card.language"));
        layout->addWidget(chip);
    }
    // Settings over the store in use now (the shared object keeps the store it started with).
    if (showsMismatchMarker(*m_record, UserSettings(UserDefaults::standard()).primaryLanguage(),
            UserDefaults::standard(), Clock::shared().wallNow())) {
        auto* marker = new SymbolMark(
            QStringLiteral("exclamationmark.triangle.fill"), 10, [] { return DSColor::Semantic::warning(); },
            QSize(14, 14), holder);
        marker->setObjectName(QStringLiteral("history.card.mismatch"));
        // The detected language's name comes from the service: a tooltip that
        // looks like markup would be read as rich text, so it is written as
        // escaped rich text and always shows verbatim.
        marker->setToolTip(Qt::convertFromPlainText(mismatchTooltipText(*m_record)));
        layout->addWidget(marker);
    }
    layout->addStretch();
    const bool busy = m_record->isBusy();
    auto* copyButton = new CardActionButton(
        {m_copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"),
            t(m_copied ? "history.copied" : "common.copy"),
            m_copied ? DSColorToken([] { return DSColor::Semantic::success(); })
                     : DSColorToken([] { return DSColor::textSecondary(); }),
            [] { return DSColor::opacity(DSColor::themeSurface(), 0.6); }, DSFont::labelSmall(), 8, 5, 11, false},
        holder);
    copyButton->setObjectName(QStringLiteral("history.card.copy"));
    copyButton->setToolTip(t("history.copyToClipboard"));
    copyButton->setEnabled(!busy);
    connect(copyButton, &QAbstractButton::clicked, this, &TranscriptionCard::copy);
    m_delete = new CardActionButton(
        {QStringLiteral("trash"), std::nullopt, [] { return DSColor::textTertiary(); },
            [] { return DSColor::opacity(DSColor::themeSurface(), 0.6); }, DSFont::labelSmall(), 8, 5, 11, false},
        holder);
    m_delete->setObjectName(QStringLiteral("history.card.delete"));
    DSFocusKeeper::markDestructive(m_delete);
    m_delete->setToolTip(t("history.deleteTranscription"));
    m_delete->setEnabled(!busy);
    connect(m_delete, &QAbstractButton::clicked, this, [this] {
        if (m_callbacks.onDelete)
            m_callbacks.onDelete();
    });
    layout->addWidget(copyButton);
    layout->addWidget(m_delete);
    m_hoverFaded << copyButton << m_delete;
    return holder;
}

void TranscriptionCard::copy()
{
    if (m_callbacks.onCopy)
        m_callbacks.onCopy();
    m_copied = true;
    // Built after the press is done with the button that it replaces.
    scheduleRebuild();
    // Every press schedules its own reset; the first to fire ends the look.
    Clock::shared().schedule(std::chrono::milliseconds(copiedResetMs), this, [this] {
        if (!m_copied)
            return;
        m_copied = false;
        rebuild();
    });
}

void TranscriptionCard::retranscribe()
{
    if (m_retranscribing)
        return;
    m_retranscribing = true;
    if (m_callbacks.onRetranscribe)
        m_callbacks.onRetranscribe();
    scheduleRebuild();
    Clock::shared().schedule(std::chrono::milliseconds(sendingResetMs), this, [this] {
        m_retranscribing = false;
        rebuild();
    });
}

void TranscriptionCard::updateHoverLooks(bool animated)
{
    // The actions (and a star that is not a favourite) show under the pointer,
    // and while the keyboard focus is on the card or one of its buttons.
    const bool shown = showsActions();
    for (QWidget* w : m_hoverFaded) {
        if (auto* button = qobject_cast<CardActionButton*>(w)) {
            if (animated)
                button->fadeTo(shown ? 1 : 0, DSAnimation::normal());
            else
                button->setOpacity(shown ? 1 : 0);
        }
    }
    if (m_delete) {
        CardActionButton::Look look = m_delete->look();
        look.foreground = shown ? DSColorToken([] { return DSColor::Semantic::error(); })
                                : DSColorToken([] { return DSColor::textTertiary(); });
        m_delete->setLook(look);
    }
    update();
}

void TranscriptionCard::followKeyboardFocus()
{
    // Keyboard focus is focus that shows the focus ring (the focus indicator
    // decides: Tab, Shift+Tab, or focus handed on while the keyboard was in use).
    QWidget* focus = QApplication::focusWidget();
    const bool within = focus && (focus == this || isAncestorOf(focus));
    const bool keyboard = within && DSKeyboardFocus::indicatedWidget() == focus;
    if (keyboard == m_keyboardFocused)
        return;
    m_keyboardFocused = keyboard;
    updateHoverLooks(true);
}

bool TranscriptionCard::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn)
        followKeyboardFocus();
    else if (event->type() == QEvent::FocusOut && !isAncestorOf(QApplication::focusWidget()))
        followKeyboardFocus(); // left the card (a move to another of its buttons waits for its FocusIn)
    return QWidget::eventFilter(watched, event);
}

void TranscriptionCard::focusInEvent(QFocusEvent* event)
{
    QWidget::focusInEvent(event);
    followKeyboardFocus();
}

void TranscriptionCard::focusOutEvent(QFocusEvent* event)
{
    QWidget::focusOutEvent(event);
    if (!isAncestorOf(QApplication::focusWidget()))
        followKeyboardFocus();
}

void TranscriptionCard::setHovered(bool hovered)
{
    if (m_hovered == hovered)
        return;
    m_hovered = hovered;
    // Shadow, outline and scale move with a snappy spring.
    m_raise->animateTo(hovered ? 1 : 0, DSAnimation::springSnappy());
    updateHoverLooks(true);
}

qreal TranscriptionCard::raisedLook() const
{
    return m_raise->value();
}

void TranscriptionCard::enterEvent(QEnterEvent* event)
{
    setHovered(true);
    QWidget::enterEvent(event);
}

void TranscriptionCard::leaveEvent(QEvent* event)
{
    setHovered(false);
    QWidget::leaveEvent(event);
}

void TranscriptionCard::mousePressEvent(QMouseEvent* event)
{
    // Taken here so that the release of a click anywhere outside the buttons comes back.
    event->accept();
}

void TranscriptionCard::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())
        && opensOnClick(m_record->status()) && m_callbacks.onSelect)
        m_callbacks.onSelect();
    QWidget::mouseReleaseEvent(event);
}

void TranscriptionCard::keyPressEvent(QKeyEvent* event)
{
    // Return, Enter and Space open the record as a click does; the arrow keys
    // go on to the list, which moves between cards.
    const int key = event->key();
    const bool opens = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
    if (opens && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        event->accept();
        if (opensOnClick(m_record->status()) && m_callbacks.onSelect)
            m_callbacks.onSelect();
        return;
    }
    QWidget::keyPressEvent(event);
}

int TranscriptionCard::heightForWidth(int width) const
{
    // Without a wrapping text the rows have fixed heights.
    return m_layout->hasHeightForWidth() ? m_layout->totalHeightForWidth(width) : m_layout->totalSizeHint().height();
}

QSize TranscriptionCard::sizeHint() const
{
    return QSize(600, heightForWidth(600));
}

void TranscriptionCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal raised = m_raise->value();
    QRectF card = QRectF(rect()).adjusted(kShadowInset, kShadowInset, -kShadowInset, -kShadowInset);
    if (raised != 0) {
        // The raised look: a little larger about the centre.
        const qreal dx = card.width() * 0.005 * raised;
        const qreal dy = card.height() * 0.005 * raised;
        card.adjust(-dx, -dy, dx, dy);
    }
    const QColor fill = resolved(DSColor::surface());
    const QColor restOutline = resolved(DSColor::divider());
    const QColor raisedOutline = DSColor::opacity(DSColor::Brand::base(), 0.3).resolved();
    const qreal dpr = devicePixelRatioF();
    // The room left once the raised body has grown.
    const qreal room = std::min(card.left(), card.top());
    const DSShadowStyle restShadow = fittedShadow(DSShadow::card(), room);
    const DSShadowStyle raisedShadow = fittedShadow(DSShadow::cardHover(), room);
    if (raised <= 0) {
        drawCardChrome(p, card, restShadow, fill, restOutline, 0.5, dpr);
    } else if (raised >= 1) {
        drawCardChrome(p, card, raisedShadow, fill, raisedOutline, 1, dpr);
    } else {
        // On the way: the two shadows cross-fade under the body, outline colour and width blend.
        p.save();
        p.setOpacity(1 - raised);
        drawCardChrome(p, card, restShadow, fill, restOutline, 0.5, dpr, false);
        p.setOpacity(raised);
        drawCardChrome(p, card, raisedShadow, fill, raisedOutline, 1, dpr, false);
        p.restore();
        DSPaint::fill(p, DSPaint::roundedRect(card, kCardRadius), fill);
        DSPaint::strokeInside(
            p, card, kCardRadius, HistoryMotion::blend(restOutline, raisedOutline, raised), 0.5 + 0.5 * raised);
    }
}
