#include "UI/TextFitCheck.h"

#include "Localization/LocalizationManager.h"
#include "Localization/LocalizationStrings.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Fonts/FontRegistry.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "support/WordBreaks.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QSet>
#include <QTextItem>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// One run of text as drawn: its box on the device and the part of it that
// the clipping in force let show.
struct DrawnText {
    QString text;
    QRectF box;
    QRectF shown;
    // The text as it was given, spaces and all.
    QString given;
};

// A paint engine that draws nothing and notes every text it is given, with
// the clipping Qt set up for the widget being painted (its visible region,
// cut by its parents) and the painter's own clip.
class TextRecordingEngine : public QPaintEngine {
public:
    TextRecordingEngine()
        : QPaintEngine(QPaintEngine::AllFeatures)
    {
    }
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override { }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override { }
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override { }
    void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override { }
    void drawPath(const QPainterPath&) override { }
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override { }
    void drawPolygon(const QPoint*, int, PolygonDrawMode) override { }
    void drawRects(const QRectF*, int) override { }
    void drawRects(const QRect*, int) override { }
    void drawLines(const QLineF*, int) override { }
    void drawLines(const QLine*, int) override { }
    void drawEllipse(const QRectF&) override { }
    void drawEllipse(const QRect&) override { }
    void drawPoints(const QPointF*, int) override { }
    void drawPoints(const QPoint*, int) override { }
    Type type() const override { return QPaintEngine::User; }

    void drawTextItem(const QPointF& at, const QTextItem& item) override
    {
        QPainter* p = painter();
        const QString text = item.text().trimmed();
        if (text.isEmpty() || p->opacity() < 0.05 || p->pen().color().alpha() == 0)
            return;
        const QFontMetricsF metrics(item.font());
        const QTransform toDevice = p->deviceTransform();
        const QRectF box = toDevice.mapRect(QRectF(at.x(), at.y() - metrics.ascent(),
            metrics.horizontalAdvance(item.text()), metrics.ascent() + metrics.descent()));
        QRegion shown(box.toAlignedRect());
        if (!systemClip().isEmpty())
            shown &= systemClip();
        if (p->hasClipping())
            shown &= QRegion(toDevice.map(p->clipPath()).boundingRect().toAlignedRect());
        shown &= QRegion(0, 0, paintDevice()->width(), paintDevice()->height());
        drawn.append({text, box, QRectF(shown.boundingRect()), item.text()});
    }

    QList<DrawnText> drawn;
};

// A device of a widget's size that paints into the recording engine.
class TextRecordingDevice : public QPaintDevice {
public:
    explicit TextRecordingDevice(const QWidget* like, QSize size)
        : m_like(like)
        , m_size(size)
    {
    }
    QPaintEngine* paintEngine() const override { return &engine; }
    mutable TextRecordingEngine engine;

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        case PdmWidthMM: return m_size.width() * 254 / (10 * m_like->logicalDpiX());
        case PdmHeightMM: return m_size.height() * 254 / (10 * m_like->logicalDpiY());
        case PdmNumColors: return INT_MAX;
        case PdmDepth: return 32;
        case PdmDpiX:
        case PdmPhysicalDpiX: return m_like->logicalDpiX();
        case PdmDpiY:
        case PdmPhysicalDpiY: return m_like->logicalDpiY();
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        default: return 0;
        }
    }

private:
    const QWidget* m_like;
    QSize m_size;
};

QList<DrawnText> drawnTexts(QWidget* widget)
{
    TextRecordingDevice device(widget, widget->size());
    {
        QPainter painter(&device);
        widget->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    return device.engine.drawn;
}

constexpr QChar wordJoiner(0x2060);

// Cut by less than this is a glyph's side bearing, not a cut a reader sees.
constexpr qreal sideSlack = 1.5;

// A text as a reader sees it: the invisible word joiners that keep a word on
// one line left out.
QString withoutJoiners(QString text)
{
    return text.remove(wordJoiner);
}

// The interface texts of the current language, as drawn (line breaks real).
const QStringList& interfaceTexts()
{
    static QString locale;
    static QStringList texts;
    const QString current = LocalizationManager::shared().locale();
    if (locale != current || texts.isEmpty()) {
        locale = current;
        texts.clear();
        const auto& table = LocalizationStrings::strings();
        for (auto entry = table.constBegin(); entry != table.constEnd(); ++entry)
            texts.append(withoutJoiners(entry->value(current, entry->value(QStringLiteral("en")))));
    }
    return texts;
}

bool inAnInterfaceText(const QString& part)
{
    const QString seen = withoutJoiners(part);
    for (const QString& text : interfaceTexts())
        if (text.contains(seen))
            return true;
    return false;
}

// An interface text shortened to fit: it ends in an ellipsis no interface
// text has there. A user's own words (a transcript, a tag) may be shortened.
bool isShortened(const QString& text)
{
    const qsizetype ellipsis = text.indexOf(QChar(0x2026));
    if (ellipsis < 0 || inAnInterfaceText(text))
        return false;
    const QString before = text.left(ellipsis).trimmed();
    return before.size() >= 2 && inAnInterfaceText(before);
}

// A line holding one character of a longer interface text in a script that
// sets no spaces between words (Chinese, Japanese): the line broke inside the
// word the character ends ("使用 / 中"). No such character is a word on its own
// at the end of one of our texts; in scripts with spaces, one letter alone is
// a word ("a", "y").
bool isBrokenOffCharacter(const QString& line)
{
    if (line.size() != 1 || !line[0].isLetter())
        return false;
    const QChar::Script script = line[0].script();
    if (script != QChar::Script_Han && script != QChar::Script_Hiragana && script != QChar::Script_Katakana)
        return false;
    return !interfaceTexts().contains(line);
}

// A line of a longer interface text, put back together from the runs drawn
// side by side at one height.
struct DrawnLine {
    QString text;
    QRectF box;
};

QList<DrawnLine> drawnLines(const QList<DrawnText>& all)
{
    QList<const DrawnText*> order;
    for (const DrawnText& drawn : all)
        order.append(&drawn);
    std::stable_sort(order.begin(), order.end(), [](const DrawnText* a, const DrawnText* b) {
        if (std::abs(a->box.top() - b->box.top()) > 1)
            return a->box.top() < b->box.top();
        return a->box.left() < b->box.left();
    });
    QList<DrawnLine> lines;
    QString given;
    QRectF box;
    const auto close = [&] {
        const QString text = withoutJoiners(given).trimmed();
        if (!text.isEmpty())
            lines.append({text, box});
        given.clear();
    };
    for (const DrawnText* drawn : order) {
        // A run that starts where the last one ends (a change of font or
        // script within a line) continues its line.
        const bool continues = !given.isEmpty() && std::abs(drawn->box.top() - box.top()) <= 1
            && drawn->box.left() >= box.right() - sideSlack && drawn->box.left() <= box.right() + sideSlack;
        if (!continues) {
            close();
            box = drawn->box;
        } else {
            box = box.united(drawn->box);
        }
        given += drawn->given;
    }
    close();
    return lines;
}

// Where line, a part of an interface text, ends inside a word that the next
// line drawn goes on with: the text around the break, marked with a bar
// ("コンピュー|ター"). Empty when the line is a whole interface text or ends
// at a word's edge. A word cut short only by chance (a tag "work" beside the
// text "It works!") has no line drawn with the rest of the word.
QString breakInsideAWord(const QString& line, const QList<DrawnLine>& lines)
{
    if (line.size() < 2)
        return {};
    const bool japanese = LocalizationManager::shared().locale() == QLatin1String("ja");
    const QStringList& texts = interfaceTexts();
    if (texts.contains(line))
        return {};
    for (const QString& text : texts) {
        for (qsizetype at = text.indexOf(line); at >= 0; at = text.indexOf(line, at + 1)) {
            const qsizetype end = at + line.size();
            if (!breaksInsideAWord(text, end, japanese))
                continue;
            const QStringView rest = QStringView(text).mid(end);
            const bool goesOn = std::any_of(
                lines.begin(), lines.end(), [&](const DrawnLine& next) { return rest.startsWith(next.text); });
            if (goesOn)
                return text.mid(std::max<qsizetype>(0, end - 8), std::min<qsizetype>(8, end)) + QLatin1Char('|')
                    + text.mid(end, 8);
        }
    }
    return {};
}

// Whether no other text is drawn on drawn's line next to it (text may be
// drawn a character at a time: a line is the runs side by side at one height).
bool aloneOnItsLine(const DrawnText& drawn, const QList<DrawnText>& all)
{
    const qreal reach = drawn.box.height();
    for (const DrawnText& other : all) {
        if (&other == &drawn || std::abs(other.box.top() - drawn.box.top()) > 1)
            continue;
        if (other.box.left() < drawn.box.right() + reach && other.box.right() > drawn.box.left() - reach)
            return false;
    }
    return true;
}

QList<TextFitCheck::Finding> check(QWidget* root)
{
    // The viewports of the scroll areas inside root, in root's coordinates:
    // a text that runs past their top or bottom scrolls into view.
    QList<QRectF> viewports;
    // Those of them whose content runs only a little past them (by less than
    // half their height): pages meant to show whole, where a line cut at the
    // fold is the page's end cut off, not the sign of more to scroll to.
    QList<QRectF> nearlyWhole;
    QList<QWidget*> contents;
    for (auto* area : root->findChildren<QScrollArea*>()) {
        if (!area->widget() || !area->isVisibleTo(root) || area->widget()->isHidden())
            continue;
        const QRectF viewport(area->viewport()->mapTo(root, QPoint(0, 0)), QSizeF(area->viewport()->size()));
        viewports.append(viewport);
        if (area->widget()->height() - viewport.height() < viewport.height() / 2)
            nearlyWhole.append(viewport);
        contents.append(area->widget());
    }
    QList<TextFitCheck::Finding> findings;
    const QList<DrawnText> all = drawnTexts(root);
    for (const DrawnText& drawn : all) {
        if (isShortened(drawn.text)) {
            findings.append({drawn.text, QStringLiteral("is shortened with an ellipsis")});
            continue;
        }
        // A user's own words (a transcript, a tag, a count) may be shortened
        // or cut by design: only the interface's texts are checked.
        const bool hasLetters = std::any_of(drawn.text.begin(), drawn.text.end(), [](QChar c) { return c.isLetter(); });
        if (!hasLetters || !inAnInterfaceText(drawn.text))
            continue;
        if (isBrokenOffCharacter(drawn.text) && aloneOnItsLine(drawn, all)) {
            findings.append({drawn.text, QStringLiteral("stands alone on a line: its text breaks inside a word")});
            continue;
        }
        // A text drawn wholly past the top or bottom of a scroll area's view
        // is one the user scrolls to, and so is one its edge cuts through
        // where the content runs on well past it. Where it does not, the cut
        // line is cut: the first view shows half of it.
        const auto scrolls = [&](qreal y) {
            for (const QRectF& viewport : viewports)
                if (viewport.left() <= drawn.box.center().x() && drawn.box.center().x() <= viewport.right()
                    && (y < viewport.top() || y > viewport.bottom()))
                    return true;
            return false;
        };
        const auto atAFold = [&](qreal edge, const QList<QRectF>& among) {
            for (const QRectF& viewport : among)
                if (viewport.left() <= drawn.box.center().x() && drawn.box.center().x() <= viewport.right()
                    && (std::abs(edge - viewport.top()) <= 1 || std::abs(edge - viewport.bottom() - 1) <= 1
                        || std::abs(edge - viewport.bottom()) <= 1))
                    return true;
            return false;
        };
        if (drawn.shown.isEmpty()) {
            if (!scrolls(drawn.box.center().y()))
                findings.append({drawn.text, QStringLiteral("is drawn wholly outside the room it is given")});
            continue;
        }
        const qreal left = drawn.shown.left() - drawn.box.left();
        const qreal right = drawn.box.right() - drawn.shown.right();
        const qreal top = drawn.shown.top() - drawn.box.top();
        const qreal bottom = drawn.box.bottom() - drawn.shown.bottom();
        // A glyph's box is taller than its ink (and a fallback font's is taller
        // still): a line loses less than a fifth of it before a reader sees it.
        const qreal lineSlack = std::max<qreal>(3, drawn.box.height() / 5);
        QStringList cuts;
        if (left > sideSlack)
            cuts << QStringLiteral("left by %1").arg(std::lround(left));
        if (right > sideSlack)
            cuts << QStringLiteral("right by %1").arg(std::lround(right));
        const auto cutAt = [&](const char* side, qreal by, qreal edge) {
            if (by <= lineSlack)
                return;
            if (atAFold(edge, nearlyWhole))
                cuts << QStringLiteral("%1 by %2 at a scroll area's fold").arg(QLatin1String(side)).arg(std::lround(by));
            else if (!atAFold(edge, viewports))
                cuts << QStringLiteral("%1 by %2").arg(QLatin1String(side)).arg(std::lround(by));
        };
        cutAt("top", top, drawn.shown.top());
        cutAt("bottom", bottom, drawn.shown.bottom());
        if (!cuts.isEmpty())
            findings.append({drawn.text, QStringLiteral("is cut at the ") + cuts.join(QStringLiteral(", "))});
    }
    const QList<DrawnLine> lines = drawnLines(all);
    for (const DrawnLine& line : lines) {
        const QString broken = breakInsideAWord(line.text, lines);
        if (!broken.isEmpty())
            findings.append(
                {line.text, QStringLiteral("breaks inside a word at the end of a line (\"%1\")").arg(broken)});
    }
    for (QWidget* content : contents)
        findings += check(content);
    return findings;
}

} // namespace

namespace TextFitCheck {

QList<Finding> unfittingTexts(QWidget* window, const QString& picture)
{
    if (!picture.isEmpty())
        window->grab().save(picture);
    QList<Finding> findings;
    QSet<QString> seen;
    for (const Finding& finding : check(window)) {
        const QString key = finding.text + QLatin1Char('\n') + finding.problem;
        if (!seen.contains(key)) {
            seen.insert(key);
            findings.append(finding);
        }
    }
    return findings;
}

QString describe(const QString& where, const QList<Finding>& findings)
{
    QStringList lines;
    for (const Finding& finding : findings)
        lines << QStringLiteral("%1: \"%2\" %3").arg(where, finding.text, finding.problem);
    return lines.join(QLatin1Char('\n'));
}

void expectEveryTextFits(QWidget* window, const QString& where, const QString& picture)
{
    const auto findings
        = unfittingTexts(window, picture.isEmpty() ? QString() : picture + QStringLiteral("-light.png"));
    EXPECT_TRUE(findings.isEmpty()) << describe(where, findings).toStdString();
    if (picture.isEmpty())
        return;
    const std::optional<AppearanceName> before = Appearance::shared().applicationAppearance();
    Appearance::shared().setApplicationAppearance(AppearanceName::darkAqua);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window->grab().save(picture + QStringLiteral("-dark.png"))) << picture.toStdString();
    Appearance::shared().setApplicationAppearance(before);
    QCoreApplication::processEvents();
}

Run::Run()
{
    FontRegistry::registerInterFonts();
    DSAnimatedValue::setAnimationsEnabled(false);
    Appearance::shared().setApplicationAppearance(AppearanceName::aqua);
}

Run::~Run()
{
    LocalizationManager::shared().setLocale(QStringLiteral("en"));
    Appearance::shared().setApplicationAppearance(std::nullopt);
    DSAnimatedValue::setAnimationsEnabled(true);
}

QString Run::folder()
{
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/gallery/fit");
    QDir().mkpath(folder);
    return folder;
}

} // namespace TextFitCheck
