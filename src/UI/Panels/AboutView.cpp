/*
 * Shows the About page in a scroll area: version card, update check and links. The page is not
 * updated piece by piece: the members hold the state (service version, last check, copied mark,
 * header maker), and a change to one of them, to the language or to the appearance throws the page
 * away and builds it anew from them. Each showing asks the service for its version, and hiding or
 * destroying the view cancels that question. Pointers to labels and buttons therefore hold only
 * until the next build.
 */
#include "UI/Panels/AboutView.h"

#include "Async/Clock.h"
#include "Core/ProductSite.h"
#include "Core/ServerEnvironment.h"
#include "Core/UserDefaults.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Appearance/Appearance.h"
#include "Platform/Symbols/Symbols.h"
#include "Services/Update/UpdateService.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSScrollPlace.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/DesignSystem/Tokens/DSMetrics.h"
#include "UI/Panels/DesktopOpening.h"
#include "UI/Panels/PanelWidgets.h"

#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

#include <cmath>

namespace {

const QString separator = QStringLiteral("  \u00B7  ");
const QString supportAddress = QStringLiteral("mailto:support@murmelo.app");

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// Returns a label without a parent; the layout it is added to takes it over. The colour is
// resolved here, once, so the label keeps it until the page is built again.
QLabel* plainLabel(const QString& text, const QFont& font, const AdaptiveColor& color)
{
    auto* label = new QLabel(text);
    // Left to itself QLabel guesses the format and would render markup; some of the texts shown
    // come from the service or the system and must appear as they are.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color.resolved());
    palette.setColor(QPalette::Text, color.resolved());
    label->setPalette(palette);
    return label;
}

PanelCard::Look versionCardLook()
{
    // The border goes in as a function, like the colour tokens beside it. It needs a lambda
    // because the faded colour has to be computed, while sectionCardLook can pass its token
    // directly.
    return {14, DSColor::surface, [] { return DSColor::opacity(DSColor::border(), 0.4); }, 1, &DSShadow::card()};
}

PanelCard::Look sectionCardLook()
{
    return {16, DSColor::surface, DSColor::surfaceSubtle, 0.5, &DSShadow::md()};
}

QWidget* sectionHeader(const QString& symbol, const QString& title)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(new DSSymbol(symbol, 12, DSColor::textSecondary, QSize(14, 14)));
    QFont font = DSFont::system(12, DSFont::Weight::bold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    layout->addWidget(new DSText(title.toUpper(), font, DSColor::textPrimary));
    layout->addStretch();
    return row;
}

// The small orange "STAGE" badge of a custom service host: a mark, not a control.
class StageBadge : public QWidget {
public:
    // The size is fixed once from the text: rounded up so that no glyph is cut, plus 6 px at the
    // left and right and 2 px above and below. A text 33.4 px wide gives a badge of 34 + 12 = 46
    // px.
    StageBadge()
    {
        const QFontMetricsF metrics(font());
        setFixedSize(int(std::ceil(metrics.horizontalAdvance(text()))) + 12, int(std::ceil(metrics.height())) + 4);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        DSPaint::fill(painter, DSPaint::roundedRect(QRectF(rect()), 4), QColor(255, 149, 0));
        painter.setFont(font());
        painter.setPen(Qt::white);
        painter.drawText(QRectF(rect()), Qt::AlignCenter, text());
    }

private:
    // Measuring and painting both take font and text from these two functions, so the size always
    // fits what is drawn. This font() hides the one of QWidget, so a font set on the widget
    // changes nothing.
    static QFont font() { return DSFont::system(10, DSFont::Weight::bold); }
    static QString text() { return QStringLiteral("STAGE"); }
};

QWidget* stageBadge()
{
    return new StageBadge;
}

// Builds a clickable row that paints itself: symbol, title and an arrow for leaving the program.
// The height is the font's plus 24 px, which the painting gives back as 12 px above and below. The
// title is read from the button at each painting, so setText alone decides what is shown.
PanelButton* linkRow(const QString& symbol, const QString& title, const QUrl& destination)
{
    const QFont font = DSFont::inter(14, DSFont::Weight::medium);
    auto* row = new PanelButton(QSize(1, int(std::ceil(QFontMetricsF(font).height())) + 24),
        [symbol, font](QPainter& painter, const QRectF& rect, const PanelButton& self) {
            if (self.isHovered())
                DSPaint::fill(painter, DSPaint::roundedRect(rect, 12),
                    DSColor::opacity(DSColor::surfaceSubtle(), 0.6).resolved());
            // In a row 300 px wide the inner area runs from 16 to 284: the symbol takes 16 to 40,
            // the title 50 to 258 and the arrow 270 to 284. A change to one offset has to keep the
            // title clear of the other two.
            const QRectF inner = rect.adjusted(16, 12, -16, -12);
            Symbols::paint(painter, QRectF(inner.left(), inner.center().y() - 12, 24, 24), symbol, 15,
                DSColor::foreground().resolved());
            painter.setFont(font);
            painter.setPen(DSColor::textPrimary().resolved());
            painter.drawText(
                dsLabelCentered(QRectF(inner.left() + 34, inner.top(), inner.width() - 60, inner.height())),
                Qt::AlignLeft | Qt::AlignVCenter, self.text());
            Symbols::paint(painter, QRectF(inner.right() - 14, inner.center().y() - 7, 14, 14),
                QStringLiteral("arrow.up.right"), 11, DSColor::textTertiary().resolved());
        });
    row->setText(title);
    // The width of 1 given above is only a placeholder; these limits let the row stretch across
    // its card, but not shrink below 300 px.
    row->setMinimumWidth(300);
    row->setMaximumWidth(QWIDGETSIZE_MAX);
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QObject::connect(row, &QAbstractButton::clicked, row, [row, destination] {
        // The scheme picks the way out: a mail address goes to writeTo, any other destination to
        // openPage.
        if (destination.scheme() == QLatin1String("mailto"))
            DesktopOpening::writeTo(destination, row);
        else
            DesktopOpening::openPage(destination, row);
    });
    return row;
}

} // namespace

// The update service and a transport passed in are used but not owned, so both must outlive the
// view. The first build comes last, when the state it reads is set.
AboutView::AboutView(UpdateService& updateService, HttpTransport* transport, QWidget* parent)
    : QScrollArea(parent)
    , m_updateService(updateService)
    , m_transport(transport)
    , m_lastCheckDate(Updater::lastUpdateCheckDate())
{
    if (!m_transport) {
        // Without a transport from the caller, all views share this one. It is made on first need
        // and not deleted, so a request can't lose it when a view goes, and it keeps the base
        // address read at that moment.
        static auto* shared = new HttpTransport(QUrl(ServerEnvironment::apiBaseURL()));
        m_transport = shared;
    }
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(verticalScrollBar());
    viewport()->setAutoFillBackground(false);
    // Only the button is switched here, which spares a full build. Later buttons ask for the state
    // themselves when they are made.
    connect(&m_updateService, &UpdateService::canCheckForUpdatesChanged, this, [this] {
        if (m_checkNow)
            m_checkNow->setEnabled(m_updateService.canCheckForUpdates());
    });
    connect(&LocalizationManager::shared(), &LocalizationManager::localeChanged, this, &AboutView::rebuild);
    // Any check the program makes (here, from the menu or the main window's
    // periodic one) moves the last-check time shown.
    connect(&UserDefaults::standard(), &UserDefaults::changed, this, [this](const QString& key) {
        if (key != Updater::lastCheckDateKey)
            return;
        m_lastCheckDate = Updater::lastUpdateCheckDate();
        rebuild();
    });
    // Labels hold resolved colours: a new appearance builds the page anew.
    connect(&Appearance::shared(), &Appearance::changed, this, &AboutView::rebuild);
    rebuild();
}

// Takes a function rather than a widget because each build destroys the old header together with
// its page and needs a fresh one. It is called once right away and again at every build, so
// whatever it captures must stay valid as long as the view does. An empty function brings back the
// page's own title.
void AboutView::setHeader(std::function<QWidget*()> makeHeader)
{
    m_makeHeader = std::move(makeHeader);
    rebuild();
}

AboutView::~AboutView()
{
    m_fetch.cancel();
}

void AboutView::showEvent(QShowEvent* event)
{
    QScrollArea::showEvent(event);
    fetchServerVersion();
}

void AboutView::hideEvent(QHideEvent* event)
{
    // The version question of this showing ends with it.
    m_fetch.cancel();
    QScrollArea::hideEvent(event);
}

// Asks for the version and rebuilds only when one arrives. After a failure the version from an
// earlier showing stays on the page.
QCoro::Task<void> AboutView::fetchServerVersion()
{
    // Cancelling first leaves at most one question that can still change the page, even if show
    // events follow one another without a hide.
    m_fetch.cancel();
    m_fetch = CancellationToken();
    // The coroutine tests its own copy, since m_fetch will hold another token once a later showing
    // has begun.
    const CancellationToken token = m_fetch;
    // The view may be destroyed during the wait. This pointer is then null and has to be tested
    // before any member is touched.
    QPointer<AboutView> self(this);
    const std::optional<QString> version = co_await AboutInfo::fetchServerVersion(*m_transport, token);
    if (!self || token.isCancelled() || !version)
        co_return;
    m_serverVersion = version;
    rebuild();
}

// The facts are read again at the click, so the copied text can be newer than the page. The API
// line is in it only once the service has answered.
void AboutView::copySystemInfo()
{
    QGuiApplication::clipboard()->setText(AboutInfo::current().systemInfoText(m_serverVersion));
    setCopied(true);
    // Each copy turns the label back 2 s later; an earlier copy's timer is
    // left to run.
    Clock::shared().schedule(std::chrono::milliseconds(2000), this, [this] { setCopied(false); });
}

// An unchanged value returns early, so a second copy within the 2 s does not build the page again.
void AboutView::setCopied(bool copied)
{
    if (copied == m_copied)
        return;
    m_copied = copied;
    rebuild();
}

void AboutView::checkNow()
{
    m_updateService.checkForUpdates();
    // The time is set here without waiting for the check, so the status line reads "just now" at
    // once.
    m_lastCheckDate = Clock::shared().wallNow();
    rebuild();
}

// Empty while no version is known, because the page then has no such line.
QString AboutView::apiLineText() const
{
    return m_apiLine ? m_apiLine->text() : QString();
}

QString AboutView::statusLineText() const
{
    return m_statusLine ? m_statusLine->text() : QString();
}

// The labels come from the object names that rebuild gives the rows, in the order shown and in the
// current language. Before there are rows the list is empty.
QStringList AboutView::infoRowLabels() const
{
    QStringList labels;
    for (int i = 0; m_infoRows && i < m_infoRows->count(); ++i)
        if (QWidget* row = m_infoRows->itemAt(i)->widget())
            labels.append(row->objectName());
    return labels;
}

QString AboutView::copyButtonText() const
{
    return m_copy ? m_copy->title() : QString();
}

void AboutView::rebuild()
{
    // The page stays scrolled where it was, and a button used from the
    // keyboard (Copy, Check now) keeps the keys once built anew.
    const DSScrollPlace place(this);
    // Scroll place and focus must be noted before the old page is taken out below, and are put
    // back once the new one is in.
    const DSFocusKeeper keeper(this);
    // The old page may hold the button whose click is running now. Hidden, it
    // stays our child until it goes, so that it never outlives this view.
    if (QWidget* old = takeWidget()) {
        old->setParent(this);
        old->hide();
        old->deleteLater();
    }
    // One reading serves the whole build, so the version line and the rows agree.
    const AboutInfo info = AboutInfo::current();

    m_page = new CanvasPage;
    auto* column = new QVBoxLayout(m_page);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(32);

    // Header: the host's, which also leads back, else the page's own title.
    if (m_makeHeader) {
        column->addWidget(m_makeHeader());
    } else {
        auto* header = new QVBoxLayout;
        header->setSpacing(4);
        header->addWidget(new DSText(t("about.title"), DSFont::settingsTitle(), DSColor::textPrimary));
        header->addWidget(new DSText(t("about.subtitle"), DSFont::settingsSubtitle(), DSColor::textSecondary));
        column->addLayout(header);
    }

    // Version card.
    auto* card = new PanelCard(versionCardLook());
    auto* cardColumn = new QVBoxLayout;
    cardColumn->setContentsMargins(20, 20, 20, 20);
    cardColumn->setSpacing(16);
    auto* cardOuter = new QVBoxLayout(card);
    cardOuter->setContentsMargins(0, 0, 0, 0);
    cardOuter->addLayout(cardColumn);

    auto* identity = new QHBoxLayout;
    identity->setSpacing(14);
    identity->addWidget(new AppIconView(56, 12));
    auto* names = new QVBoxLayout;
    names->setSpacing(3);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    nameRow->addWidget(
        new DSText(QStringLiteral("Murmelo"), DSFont::system(20, DSFont::Weight::bold), DSColor::textPrimary));
    if (ServerEnvironment::isCustomHost())
        nameRow->addWidget(stageBadge());
    nameRow->addStretch();
    names->addLayout(nameRow);
    names->addWidget(plainLabel(t("about.version") + QLatin1Char(' ') + info.appVersion + separator + t("about.build")
            + QLatin1Char(' ') + info.buildNumber,
        DSFont::rowSubtitle(), DSColor::textSecondary()));
    // The old label goes with its page. Without this reset apiLineText() would follow a dead
    // pointer whenever no version is known.
    m_apiLine = nullptr;
    if (m_serverVersion) {
        m_apiLine = plainLabel(QStringLiteral("API v") + *m_serverVersion + separator + info.host, DSFont::caption(),
            DSColor::textTertiary());
        names->addWidget(m_apiLine);
    }
    identity->addLayout(names, 1);
    cardColumn->addLayout(identity);
    cardColumn->addWidget(new DSDivider);

    auto* rows = new QWidget;
    m_infoRows = new QVBoxLayout(rows);
    m_infoRows->setContentsMargins(0, 0, 0, 0);
    m_infoRows->setSpacing(6);
    // Appends to m_infoRows, which must be set first. The label doubles as the row's object name,
    // which infoRowLabels() reads, and its fixed width lines the values up in one column. Values
    // can be selected with the mouse, labels can't.
    const auto addRow = [this](const QString& label, const QString& value) {
        auto* row = new QWidget;
        row->setObjectName(label);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 2, 0, 2);
        auto* name = plainLabel(label, DSFont::inter(13, DSFont::Weight::medium), DSColor::textTertiary());
        name->setFixedWidth(80);
        layout->addWidget(name);
        auto* text = plainLabel(value, DSFont::inter(13, DSFont::Weight::regular), DSColor::textPrimary());
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(text, 1);
        m_infoRows->addWidget(row);
    };
    addRow(t("about.system"), info.systemVersion);
    addRow(t("about.hardware"), info.hardwareModel);
    addRow(t("about.chip"), info.chip);
    addRow(t("about.memory"), info.memoryGiB + QStringLiteral(" GB"));
    addRow(t("about.locale"), info.locale);
    addRow(QStringLiteral("Server"), info.host);
    // Six rows without an answer from the service, seven with one.
    if (m_serverVersion)
        addRow(t("about.api"), QStringLiteral("v") + *m_serverVersion);
    cardColumn->addWidget(rows);
    cardColumn->addWidget(new DSDivider);

    m_copy = new DSButton(m_copied ? t("about.copiedBang") : t("about.copySystemInfo"),
        m_copied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"), DSButtonVariant::secondary,
        DSButtonSize::sm);
    // The object name stays the same while the title switches, so the button can be found in every
    // build and language.
    m_copy->setObjectName(QStringLiteral("about.copySystemInfo"));
    connect(m_copy, &QAbstractButton::clicked, this, &AboutView::copySystemInfo);
    auto* copyRow = new QHBoxLayout;
    copyRow->addWidget(m_copy);
    copyRow->addStretch();
    cardColumn->addLayout(copyRow);
    column->addWidget(card);

    // Updates.
    auto* updates = new QVBoxLayout;
    updates->setSpacing(12);
    updates->addWidget(sectionHeader(QStringLiteral("arrow.triangle.2.circlepath"), t("about.updates")));
    auto* updatesCard = new PanelCard(sectionCardLook());
    auto* updatesColumn = new QVBoxLayout(updatesCard);
    updatesColumn->setSpacing(16);
    const QMargins room = updatesCard->contentsMargins();
    updatesColumn->setContentsMargins(16, 16, 16, 16);
    updatesCard->setContentsMargins(room);
    auto* checkRow = new QHBoxLayout;
    checkRow->setSpacing(8);
    checkRow->addWidget(new DSSymbol(QStringLiteral("arrow.down.circle"), 16, DSColor::foreground, QSize(24, 24)));
    auto* checkTexts = new QVBoxLayout;
    checkTexts->setSpacing(3);
    checkTexts->addWidget(new DSText(t("about.checkForUpdates"), DSFont::rowTitle(), DSColor::textPrimary));
    // The age is worked out at build time and does not move on by itself: "5 minutes ago" stands
    // until the next build. It uses the clock that checkNow() stamps with, so a check made just
    // now has an age of 0.
    m_statusLine = new DSText(m_lastCheckDate
            ? t("about.lastChecked") + QLatin1Char(' ') + relativeDateText(*m_lastCheckDate, Clock::shared().wallNow())
            : t("about.neverChecked"),
        DSFont::caption(), DSColor::textSecondary);
    checkTexts->addWidget(m_statusLine);
    checkRow->addLayout(checkTexts, 1);
    m_checkNow = new DSButton(t("about.checkNow"), std::nullopt, DSButtonVariant::primary, DSButtonSize::sm);
    m_checkNow->setObjectName(QStringLiteral("about.checkNow"));
    // The signal tells of changes only, so a new button has to ask for the current state.
    m_checkNow->setEnabled(m_updateService.canCheckForUpdates());
    connect(m_checkNow, &QAbstractButton::clicked, this, &AboutView::checkNow);
    checkRow->addWidget(m_checkNow);
    updatesColumn->addLayout(checkRow);
    updatesColumn->addWidget(new DSDivider);
    auto* autoRow = new QHBoxLayout;
    autoRow->setSpacing(8);
    autoRow->addWidget(new DSSymbol(QStringLiteral("gear.badge.checkmark"), 16, DSColor::textSecondary, QSize(24, 24)));
    // The whole sentence, on as many lines as the language needs.
    m_autoInstallText = new DSText(t("about.updatesAutoInstalled"), DSFont::caption(), DSColor::textSecondary);
    m_autoInstallText->setObjectName(QStringLiteral("about.updatesAutoInstalled"));
    m_autoInstallText->setWrapping(0, DSSpacing::xxxs, Qt::AlignLeft | Qt::AlignVCenter);
    autoRow->addWidget(m_autoInstallText, 1);
    updatesColumn->addLayout(autoRow);
    updates->addWidget(updatesCard);
    column->addLayout(updates);

    // Resources.
    auto* resources = new QVBoxLayout;
    resources->setSpacing(12);
    resources->addWidget(sectionHeader(QStringLiteral("link"), t("about.resources")));
    auto* linksCard = new PanelCard(sectionCardLook());
    auto* links = new QVBoxLayout(linksCard);
    links->setSpacing(0);
    const auto linkDivider = [] {
        auto* box = new QWidget;
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(12, 0, 12, 0);
        layout->addWidget(new DSDivider);
        return box;
    };
    links->addWidget(
        linkRow(QStringLiteral("book"), t("about.documentation"), ProductSite::page(QStringLiteral("/docs"))));
    links->addWidget(linkDivider());
    links->addWidget(linkRow(QStringLiteral("globe"), t("about.website"), ProductSite::page()));
    links->addWidget(linkDivider());
    links->addWidget(linkRow(QStringLiteral("envelope"), t("about.support"), QUrl(supportAddress)));
    resources->addWidget(linksCard);
    column->addLayout(resources);
    // In a window taller than the page the spare height gathers here instead of spreading the
    // cards apart.
    column->addStretch(1);

    // The page goes in with its layout complete, as QScrollArea expects, and belongs to the scroll
    // area from here on.
    setWidget(m_page);
    // setWidget() turns the background filling on, so switching it off only works after that call.
    m_page->setAutoFillBackground(false);
    // The order matters: first the old scroll position, then the focus, and last the scrolling
    // that relies on the focus being back.
    place.restore(this);
    keeper.restore();
    place.showFocus(this);
}
