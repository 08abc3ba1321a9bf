#include "UI/MainWindow/MainWindowView.h"

#include "Core/NotificationCenter.h"
#include "Core/NotificationNames.h"
#include "Core/UserDefaults.h"
#include "Data/Models/TranscriptionRecord.h"
#include "Features/History/HistoryStore.h"
#include "Localization/LocalizationManager.h"
#include "Platform/Symbols/Symbols.h"
#include "Services/Tags/TagManager.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSScrollPlace.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/MainWindow/GlobalSearchOverlay.h"
#include "UI/MainWindow/HistoryControls.h"
#include "UI/MainWindow/HistoryRecordsList.h"
#include "UI/MainWindow/HistoryView.h"
#include "UI/MainWindow/SidebarTagsSection.h"
#include "UI/PageLeaveGuard.h"
#include "UI/RecordDetail/RecordBackButton.h"
#include "UI/RecordDetail/RecordDetailWidgets.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtMath>

namespace {

const QString kCompactKey = QStringLiteral("isSidebarCompact");

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// One navigation row of the sidebar: an icon tile, the title and the count. Hover
// and selection move its look over 0.15 s, ease-in-out.
class NavItemButton : public QAbstractButton {
public:
    NavItemButton(const QString& icon, const QString& title, qint64 count, bool selected, bool compact, QWidget* parent)
        : QAbstractButton(parent)
        , m_icon(icon)
        , m_count(count)
        , m_selected(selected)
        , m_compact(compact)
        , m_hover(new DSAnimatedValue(this, 0))
        , m_selection(new DSAnimatedValue(this, selected ? 1 : 0))
    {
        setText(title);
        m_pointer
            = new DSHover(this, [this](bool hovered) { m_hover->animateTo(hovered ? 1 : 0, HistoryMotion::hover()); });
        setAttribute(Qt::WA_Hover);
        setToolTip(compact ? title : QString());
        setFixedHeight(28 + 16);
        // The row spans the sidebar: its focus indicator goes just inside it.
        const int inset = qCeil(DSFocusIndicator::outset);
        DSKeyboardFocus::setShape(this, 12 - inset, QMargins(inset, inset, inset, inset));
        DSPaint::repaintOnStyleChanges(this);
    }
    qint64 count() const { return m_count; }
    void setCount(qint64 count)
    {
        m_count = count;
        update();
    }
    bool isSelected() const { return m_selected; }
    // The count shown (none in the compact look or for 0).
    QString countText() const { return m_compact || m_count <= 0 ? QString() : QString::number(m_count); }
    // The looks drawn now (0 to 1), and a start from those of the row this one replaces.
    qreal selectionLook() const { return m_selection->value(); }
    qreal hoverLook() const { return m_hover->value(); }
    void continueFrom(qreal selectionLook, qreal hoverLook)
    {
        m_selection->reset(selectionLook);
        m_selection->animateTo(m_selected ? 1 : 0, HistoryMotion::hover());
        m_hover->reset(hoverLook);
        m_hover->animateTo(m_pointer->hovered() ? 1 : 0, HistoryMotion::hover());
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        using HistoryMotion::blend;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        DSPaint::fadeWhenDisabled(p, this);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const qreal s = m_selection->value();
        const auto faded = [](const AdaptiveColor& color, qreal opacity, qreal by) {
            QColor c = DSColor::opacity(color, opacity).resolved();
            c.setAlphaF(c.alphaF() * float(by));
            return c;
        };
        // A selected row keeps its background under the pointer.
        const QColor background = blend(faded(DSColor::surfaceSubtle(), 0.6, m_hover->value()),
            DSColor::opacity(DSColor::Brand::subtle(), 0.6).resolved(), s);
        if (background.alpha() > 0)
            DSPaint::fill(p, DSPaint::roundedRect(r, 12), background);
        if (s > 0)
            DSPaint::strokeInside(p, r, 12, faded(DSColor::Brand::base(), 0.15, s), 1);
        const qreal tileX = m_compact ? (width() - 28) / 2.0 : 12;
        const QRectF tile(tileX, 8, 28, 28);
        if (s > 0)
            DSPaint::fill(p, DSPaint::roundedRect(tile, 7), faded(DSColor::Brand::base(), 0.15, s));
        Symbols::paint(
            p, tile, m_icon, 13, blend(DSColor::textSecondary().resolved(), DSColor::Brand::base().resolved(), s));
        if (m_compact)
            return;
        const QString count = countText();
        if (!count.isEmpty()) {
            const QFont font = MainWindowView::sidebarCountFont();
            const QRectF capsule = MainWindowView::sidebarCountRect(size(), count);
            DSPaint::fill(p, DSPaint::capsule(capsule),
                blend(
                    DSColor::surfaceSubtle().resolved(), DSColor::opacity(DSColor::Brand::base(), 0.1).resolved(), s));
            p.setFont(font);
            p.setPen(blend(DSColor::textTertiary().resolved(), DSColor::Brand::base().resolved(), s));
            p.drawText(dsLabelCentered(capsule), Qt::AlignCenter, count);
        }
        const QFont font = MainWindowView::sidebarTitleFont(s >= 0.5);
        p.setFont(font);
        p.setPen(blend(DSColor::textSecondary().resolved(), DSColor::textPrimary().resolved(), s));
        const QRectF textRect = MainWindowView::sidebarTitleRect(size(), count);
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(font).elidedText(text(), Qt::ElideRight, textRect.width()));
    }

private:
    QString m_icon;
    qint64 m_count;
    bool m_selected;
    bool m_compact;
    DSAnimatedValue* m_hover;
    DSAnimatedValue* m_selection;
    DSHover* m_pointer;
};

// The sidebar's column: canvas with a hairline along its trailing edge.
class SidebarColumn : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), DSColor::canvas().resolved());
        p.fillRect(QRect(width() - 1, 0, 1, height()), DSColor::divider().resolved());
    }
};

// The application mark: a brand tile with the microphone.
class LogoMark : public QWidget {
public:
    explicit LogoMark(QWidget* parent)
        : QWidget(parent)
    {
        setFixedSize(24, 24);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        DSPaint::fill(p, DSPaint::roundedRect(QRectF(rect()), 6), DSColor::Brand::base().resolved());
        Symbols::paint(p, QRectF(rect()), QStringLiteral("mic.fill"), 13, Qt::white);
    }
};

// The stand-in page of a record while no record page is installed.
QWidget* recordPlaceholder(std::function<void()> onBack, QWidget* parent)
{
    auto* page = new QWidget(parent);
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(24, 16, 24, 16);
    auto* back = makeRecordBackButton(page);
    back->setObjectName(QStringLiteral("mainWindow.recordBack"));
    QObject::connect(back, &QAbstractButton::clicked, page, [onBack] { onBack(); });
    v->addWidget(back, 0, Qt::AlignLeft);
    v->addWidget(new DSEmptyState(
                     QStringLiteral("note.text"), QString(), t("mainWindow.recordUnavailable"), std::nullopt, {}, page),
        1);
    return page;
}

} // namespace

MainWindowView::MainWindowView(
    HistoryStore& store, TagManager& tags, Factories factories, NavigationSection initialSection, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_tags(tags)
    , m_factories(std::move(factories))
    , m_section(initialSection)
    , m_root(new QVBoxLayout(this))
{
    setObjectName(QStringLiteral("mainWindow.screen"));
    setMinimumSize(800, 500);
    m_root->setContentsMargins(0, 0, 0, 0);
    m_root->setSpacing(0);
    m_compact = UserDefaults::standard().value(kCompactKey).toBool();
    DSPaint::repaintOnStyleChanges(this);

    auto* search = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), this);
    search->setContext(Qt::WindowShortcut);
    connect(search, &QShortcut::activated, this, &MainWindowView::showGlobalSearch);
    auto* settings = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
    settings->setContext(Qt::WindowShortcut);
    connect(settings, &QShortcut::activated, this, [this] { openSettings(std::nullopt); });
    auto* compact = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Backslash), this);
    compact->setContext(Qt::WindowShortcut);
    connect(compact, &QShortcut::activated, this, [this] { setSidebarCompact(!m_compact); });

    // A window closed and not yet replaced leaves the notice to the one on screen.
    NotificationCenter::shared().observe(NotificationNames::showSettingsWindow, this, [this](const Notification&) {
        if (isVisible())
            openSettings(std::nullopt);
    });
    // The content is built anew in the new interface language; the selection stays.
    connect(&LocalizationManager::shared(), &LocalizationManager::localeChanged, this, &MainWindowView::followLanguage);
    connect(&store.context(), &ModelContext::modelDeleted, this, [this](PersistentModel* model) {
        // A record deleted from its page (or anywhere) closes that page.
        if (m_record && model == m_record.get())
            closeRecord();
    });
    connect(&store.account(), &CurrentAccount::changed, this, [this] {
        // A record that leaves the account's view (another account signed in)
        // closes its page, as a deletion does. Nobody asked for it: an unsaved
        // edit is saved, as on the program's other own closes.
        if (m_record && !HistoryFilter::isVisible(m_record->userId(), m_store.account().userId())) {
            if (auto* guard = dynamic_cast<PageLeaveGuard*>(m_recordPage.data()))
                guard->keepUnsavedEdits();
            closeRecord();
        }
    });
    connect(&store, &HistoryStore::changed, this, [this] {
        if (!m_sidebar)
            return;
        const HistoryStore::Counts counts = m_store.counts();
        for (auto* row : m_sidebar->findChildren<NavItemButton*>()) {
            if (row->objectName() == QLatin1String("mainWindow.sidebar.historyItem"))
                row->setCount(counts.all);
            else if (row->objectName() == QLatin1String("mainWindow.sidebar.notesItem"))
                row->setCount(counts.notes);
            else if (row->objectName() == QLatin1String("mainWindow.sidebar.meetingsItem"))
                row->setCount(counts.meetings);
        }
    });
    rebuildAll();
}

MainWindowView::~MainWindowView() = default;

void MainWindowView::rebuildAll()
{
    // The keys go to the control that replaces the one that held them (while
    // a sheet has them, when the window gets them back).
    const DSFocusKeeper keys(this);
    if (m_search)
        m_search->close();
    while (QLayoutItem* item = m_root->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    m_history = nullptr;
    m_recordPage = nullptr;
    if (QWidget* banners = buildBanners())
        m_root->addWidget(banners);
    m_content = new QWidget(this);
    auto* h = new QHBoxLayout(m_content);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    m_sidebar = new SidebarColumn(m_content);
    m_sidebar->setObjectName(QStringLiteral("mainWindow.sidebar"));
    h->addWidget(m_sidebar);
    m_detail = new QStackedWidget(m_content);
    m_detail->setObjectName(QStringLiteral("mainWindow.detail"));
    h->addWidget(m_detail, 1);
    m_root->addWidget(m_content, 1);
    if (m_tagsSection)
        m_tagsShown = m_tagsSection->shown();
    m_tagsSection = nullptr;
    rebuildSidebar();
    rebuildDetail();
    if (keys.hadFocus() && isVisible()) {
        // Shown and laid out now rather than on the next turn, so that the
        // list builds its cards and the keys find the one they were on.
        for (int i = 0; i < m_root->count(); ++i) {
            if (QWidget* w = m_root->itemAt(i)->widget())
                w->show();
        }
        m_root->activate();
        keys.restore();
    }
}

QWidget* MainWindowView::buildBanners()
{
    m_banners = m_factories.banners ? m_factories.banners([this](SettingsDestination d) { openSettings(d); }, this)
                                    : nullptr;
    return m_banners;
}

void MainWindowView::followLanguage()
{
    if (!m_recordPage) {
        rebuildAll();
        return;
    }
    // The open record page follows the language itself and keeps the user's
    // place in it (its tab, its scroll, an unsaved edit): everything around
    // it is built anew, the keys kept on the control that replaces theirs.
    const DSFocusKeeper keys(this, m_recordPage);
    if (m_search)
        m_search->close();
    if (m_banners) {
        m_root->removeWidget(m_banners);
        m_banners->hide();
        m_banners->deleteLater();
    }
    if (QWidget* banners = buildBanners())
        m_root->insertWidget(0, banners);
    rebuildSidebar();
    rebuildHistory();
    keys.restore();
}

void MainWindowView::rebuildSidebar()
{
    if (!m_sidebar)
        return;
    // The keys stay on the row that was chosen, now built anew, and the
    // column stays scrolled where it was, showing the tags it showed.
    const DSScrollPlace place(m_sidebarScroll);
    const DSFocusKeeper keeper(m_sidebar);
    // Each row starts from the look of the row it replaces.
    QHash<QString, std::pair<qreal, qreal>> navLooks;
    for (auto* button : m_sidebar->findChildren<QAbstractButton*>()) {
        auto* row = dynamic_cast<NavItemButton*>(button); // a class without its own meta-object
        if (row && !row->isHidden())
            navLooks.insert(row->objectName(), {row->selectionLook(), row->hoverLook()});
    }
    if (QLayout* old = m_sidebar->layout()) {
        while (QLayoutItem* item = old->takeAt(0)) {
            if (QWidget* w = item->widget()) {
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        delete old;
    }
    if (m_tagsSection)
        m_tagsShown = m_tagsSection->shown();
    m_tagsSection = nullptr;
    m_sidebar->setFixedWidth(m_compact ? compactSidebarWidth : sidebarWidth);
    auto* v = new QVBoxLayout(m_sidebar);
    v->setContentsMargins(0, 0, 1, 0);
    v->setSpacing(0);

    auto* top = new QWidget(m_sidebar);
    auto* th = new QHBoxLayout(top);
    th->setContentsMargins(m_compact ? 10 : 16, 16, m_compact ? 10 : 16, 12);
    th->setSpacing(10);
    auto* toggle = new CircleIconButton(
        QStringLiteral("sidebar.left"), 13, [] { return DSColor::textSecondary(); },
        [] { return DSColor::fixed(Qt::transparent); }, 24, top);
    toggle->setObjectName(QStringLiteral("mainWindow.sidebarToggle"));
    toggle->setToolTip(t("sidebar.toggleSidebar") + QStringLiteral(" (Ctrl+\\)"));
    connect(toggle, &QAbstractButton::clicked, this, [this] { setSidebarCompact(!m_compact); });
    if (m_compact) {
        auto* column = new QVBoxLayout;
        column->setSpacing(8);
        column->addWidget(new LogoMark(top), 0, Qt::AlignHCenter);
        column->addWidget(toggle, 0, Qt::AlignHCenter);
        th->addLayout(column);
    } else {
        th->addWidget(new LogoMark(top));
        th->addWidget(new DSText(
            QStringLiteral("Murmelo"), DSFont::inter(14, DSFont::Weight::bold), [] { return DSColor::textPrimary(); },
            top));
        th->addStretch();
        th->addWidget(toggle);
    }
    v->addWidget(top);

    auto* scroll = new QScrollArea(m_sidebar);
    m_sidebarScroll = scroll;
    // The column is no stop of its own: it scrolls to the row that Tab reaches.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(scroll->verticalScrollBar());
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget;
    inner->setAutoFillBackground(false);
    auto* iv = new QVBoxLayout(inner);
    iv->setContentsMargins(0, 0, 0, 0);
    iv->setSpacing(8);
    auto* nav = new QWidget(inner);
    auto* nv = new QVBoxLayout(nav);
    nv->setContentsMargins(10, 4, 10, 0);
    nv->setSpacing(2);
    const HistoryStore::Counts counts = m_store.counts();
    struct Row {
        const char* icon;
        const char* key;
        qint64 count;
        NavigationSection::Kind kind;
        const char* name;
    };
    for (const Row& row : {Row {"clock.arrow.circlepath", "history.allRecords", counts.all,
                               NavigationSection::Kind::allRecords, "mainWindow.sidebar.historyItem"},
             Row {"note.text", "history.notes", counts.notes, NavigationSection::Kind::notes,
                 "mainWindow.sidebar.notesItem"},
             Row {"person.2.wave.2", "history.meetings", counts.meetings, NavigationSection::Kind::meetings,
                 "mainWindow.sidebar.meetingsItem"}}) {
        const NavigationSection section {row.kind, {}};
        auto* button = new NavItemButton(
            QString::fromLatin1(row.icon), t(row.key), row.count, m_section == section, m_compact, nav);
        button->setObjectName(QString::fromLatin1(row.name));
        if (const auto look = navLooks.find(button->objectName()); look != navLooks.end())
            button->continueFrom(look->first, look->second);
        connect(button, &QAbstractButton::clicked, this, [this, section] { selectSection(section); });
        nv->addWidget(button);
    }
    iv->addWidget(nav);
    if (!m_compact) {
        auto* divider = new QWidget(inner);
        auto* dl = new QHBoxLayout(divider);
        dl->setContentsMargins(16, 10, 16, 10);
        auto* line = new RuleLine([] { return DSColor::opacity(DSColor::divider(), 0.4); }, QSize(0, 1), divider);
        dl->addWidget(line);
        iv->addWidget(divider);
        auto* tagsHolder = new QWidget(inner);
        auto* tl = new QVBoxLayout(tagsHolder);
        tl->setContentsMargins(16, 0, 16, 0);
        m_tagsSection = new SidebarTagsSection(
            m_store, m_tags, [this] { return m_tagFilter; },
            [this](const std::optional<QString>& tag) { setSelectedTagFilter(tag); }, m_tagsShown, tagsHolder);
        tl->addWidget(m_tagsSection);
        iv->addWidget(tagsHolder);
    }
    iv->addStretch();
    scroll->setWidget(inner);
    // The scroll area fills its widget with the palette; the canvas shows through instead.
    inner->setAutoFillBackground(false);
    v->addWidget(scroll, 1);
    if (m_factories.accountMenu) {
        if (QWidget* account = m_factories.accountMenu(
                m_compact, [this](std::optional<SettingsDestination> d) { openSettings(d); }, [this] { openUsage(); },
                m_sidebar)) {
            v->addWidget(account);
            v->addSpacing(4);
        }
    }
    place.restore(scroll);
    keeper.restore();
    place.showFocus(scroll);
}

void MainWindowView::rebuildDetail()
{
    while (m_detail->count() > 0) {
        QWidget* w = m_detail->widget(0);
        m_detail->removeWidget(w);
        w->deleteLater();
    }
    m_history = nullptr;
    m_recordPage = nullptr;
    if (m_section.kind == NavigationSection::Kind::voiceCommands) {
        QWidget* page = m_factories.voiceCommandsPage ? m_factories.voiceCommandsPage(m_detail) : new QWidget(m_detail);
        page->setObjectName(QStringLiteral("mainWindow.voiceCommandsView"));
        m_detail->addWidget(page);
        return;
    }
    rebuildHistory();
    if (m_record)
        showRecordPage();
}

void MainWindowView::rebuildHistory()
{
    HistoryFilterMode mode = HistoryFilterMode::all();
    std::function<void()> clearFilter;
    switch (m_section.kind) {
    case NavigationSection::Kind::notes:
        mode = HistoryFilterMode::notes();
        clearFilter = [this] { applySection({}); };
        break;
    case NavigationSection::Kind::meetings:
        mode = HistoryFilterMode::meetings();
        clearFilter = [this] { applySection({}); };
        break;
    case NavigationSection::Kind::tag:
        mode = HistoryFilterMode::tag(m_section.tagName);
        clearFilter = [this] {
            m_tagFilter.reset();
            applySection({});
        };
        break;
    case NavigationSection::Kind::allRecords:
    case NavigationSection::Kind::voiceCommands: break;
    }
    HistoryView::Callbacks callbacks;
    // The empty state's open-settings button opens the settings sheet.
    callbacks.onNavigateToSettings = [this] { openSettings(std::nullopt); };
    callbacks.onOpenSettingsAt = [this](SettingsDestination d) { openSettings(d); };
    callbacks.onSelectRecord = [this](const std::shared_ptr<TranscriptionRecord>& r) { openRecord(r); };
    callbacks.onClearFilter = clearFilter;
    callbacks.tagNameOf = [this](const QString& name) { return m_tags.nameOnRecords(name); };
    if (m_history) {
        m_detail->removeWidget(m_history);
        m_history->deleteLater();
    }
    m_history = new HistoryView(m_store, mode, callbacks, m_detail);
    if (mode.kind() == HistoryFilterMode::Kind::all)
        m_history->setObjectName(QStringLiteral("mainWindow.historyView"));
    m_detail->insertWidget(0, m_history);
    // An open record page stays in front of the list.
    if (!m_recordPage)
        m_detail->setCurrentWidget(m_history);
}

void MainWindowView::applySection(const NavigationSection& section)
{
    const bool changed = !(section == m_section);
    m_section = section;
    if (changed) {
        // A change of section always closes an open record page.
        m_record.reset();
        if (m_recordPage) {
            m_detail->removeWidget(m_recordPage);
            m_recordPage->deleteLater();
            m_recordPage = nullptr;
        }
        rebuildDetail();
    }
    rebuildSidebar();
}

void MainWindowView::selectSection(const NavigationSection& section)
{
    leaveRecordPageThen([this, section] {
        m_tagFilter.reset();
        closeRecord();
        applySection(section);
    });
}

void MainWindowView::setSelectedTagFilter(const std::optional<QString>& tag)
{
    if (tag == m_tagFilter)
        return;
    if (tag) {
        leaveRecordPageThen([this, tag] {
            m_tagFilter = tag;
            closeRecord();
            applySection(NavigationSection::tag(*tag));
        });
    } else {
        m_tagFilter = tag;
        // Deselecting leaves the tag's history shown.
        rebuildSidebar();
    }
}

void MainWindowView::openRecord(const std::shared_ptr<TranscriptionRecord>& record)
{
    if (!record)
        return;
    if (m_section.kind == NavigationSection::Kind::voiceCommands)
        return;
    // The page of the record already open stays as it is: rebuilding it would
    // drop its unsaved edits without the page asking about them.
    if (m_record && m_record->id() == record->id() && m_recordPage) {
        m_record = record;
        m_detail->setCurrentWidget(m_recordPage);
        return;
    }
    leaveRecordPageThen([this, record] {
        if (!m_record || m_record->id() != record->id())
            crossFadeDetail();
        m_record = record;
        showRecordPage();
    });
}

bool MainWindowView::hasUnsavedRecordEdit() const
{
    const auto* guard = dynamic_cast<const PageLeaveGuard*>(m_recordPage.data());
    return guard && guard->hasUnsavedEdits();
}

void MainWindowView::leaveRecordPageThen(std::function<void()> then)
{
    auto* guard = dynamic_cast<PageLeaveGuard*>(m_recordPage.data());
    if (!guard) {
        then();
        return;
    }
    QPointer<MainWindowView> self(this);
    QPointer<QWidget> page = m_recordPage;
    guard->confirmLeave([self, page, then = std::move(then)] {
        if (self && page && self->m_recordPage == page)
            then();
    });
}

void MainWindowView::crossFadeDetail()
{
    // Opening, closing and switching record pages cross-fade over 0.15 s, ease-in-out.
    static const DSAnimationSpec spec = DSAnimationSpec::curve(DSAnimationSpec::Kind::easeInOut, 0.15);
    if (!DSAnimatedValue::animationsEnabled() || !m_detail->isVisible() || m_detail->size().isEmpty())
        return;
    const QPixmap before = m_detail->grab();
    delete m_detailFade;
    m_detailFade = new SnapshotFade(before, spec, m_detail);
    m_detailFade->setObjectName(QStringLiteral("mainWindow.detailFade"));
}

void MainWindowView::showRecordPage()
{
    if (m_recordPage) {
        m_detail->removeWidget(m_recordPage);
        m_recordPage->deleteLater();
    }
    const auto onBack = [this] { leaveRecordPageThen([this] { closeRecord(); }); };
    QWidget* page = m_factories.recordPage ? m_factories.recordPage(m_record->id(), onBack, m_detail)
                                           : recordPlaceholder(onBack, m_detail);
    if (!page)
        page = recordPlaceholder(onBack, m_detail);
    page->setObjectName(page->objectName().isEmpty() ? QStringLiteral("mainWindow.recordPage") : page->objectName());
    page->setAutoFillBackground(true);
    QPalette palette = page->palette();
    palette.setColor(QPalette::Window, DSColor::canvas().resolved());
    page->setPalette(palette);
    m_recordPage = page;
    m_detail->addWidget(page);
    // The list stays under the page, unchanged, with its scroll, search and filters.
    m_detail->setCurrentWidget(page);
    // Keys go to the page (Escape leads back, Tab into its controls), not to
    // the card left hidden under it.
    if (isVisible())
        page->setFocus(Qt::OtherFocusReason);
}

void MainWindowView::closeRecord()
{
    const std::optional<QUuid> closed = m_record ? std::optional(m_record->id()) : std::nullopt;
    m_record.reset();
    bool hadFocus = false;
    if (m_recordPage) {
        hadFocus
            = m_recordPage->isAncestorOf(QApplication::focusWidget()) || QApplication::focusWidget() == m_recordPage;
        crossFadeDetail();
        m_detail->removeWidget(m_recordPage);
        m_recordPage->hide();
        m_recordPage->deleteLater();
        m_recordPage = nullptr;
    }
    if (m_history) {
        m_detail->setCurrentWidget(m_history);
        // Back where the keys left off: on the card of the record just closed.
        if (hadFocus && closed)
            m_history->focusCardOf(*closed);
    }
}

void MainWindowView::showGlobalSearch()
{
    if (m_search)
        return;
    GlobalSearchOverlay::Callbacks callbacks;
    // Closed without a choice (or with one that took no keys), the search
    // gives the keys back where they were.
    auto chosen = std::make_shared<bool>(false);
    callbacks.onSelectRecord = [this, chosen](const std::shared_ptr<TranscriptionRecord>& r) {
        *chosen = true;
        openRecord(r);
    };
    callbacks.onSelectTag = [this, chosen](const QString& name) {
        *chosen = true;
        leaveRecordPageThen([this, name] {
            m_tagFilter = name;
            closeRecord();
            applySection(NavigationSection::tag(name));
        });
    };
    // The control that had the keys may be built anew meanwhile (a sync
    // changed its record): the keeper finds the one that replaces it, or a
    // safe neighbour.
    auto keys = std::make_shared<DSFocusKeeper>(this, this);
    callbacks.onClose = [this, chosen, keys, before = QPointer<QWidget>(QApplication::focusWidget())] {
        // The search, on its way out, left the keys on this view.
        if (m_search)
            m_search->deleteLater();
        m_search = nullptr;
        // A choice that took the keys (a record page opened) keeps them.
        if (*chosen && window()->focusWidget() != this)
            return;
        if (before && before->isVisible() && isAncestorOf(before))
            before->setFocus(Qt::OtherFocusReason);
        else
            keys->restore();
    };
    m_search = new GlobalSearchOverlay(
        m_store,
        [this] {
            QStringList names;
            for (const auto& tag : m_tags.allTags())
                names << tag->name();
            return names;
        },
        callbacks, this);
}

void MainWindowView::openSettings(std::optional<SettingsDestination> destination)
{
    ++m_settingsRequests;
    m_lastDestination = destination;
    if (m_settingsSheet)
        m_settingsSheet->close();
    if (!m_factories.settingsSheet)
        return;
    QDialog* sheet = m_factories.settingsSheet(destination, this);
    if (!sheet)
        return;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    m_settingsSheet = sheet;
    sheet->open();
}

void MainWindowView::openUsage()
{
    if (m_usageSheet || !m_factories.usageSheet)
        return;
    QDialog* sheet = m_factories.usageSheet(this);
    if (!sheet)
        return;
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    m_usageSheet = sheet;
    sheet->open();
}

void MainWindowView::setSidebarCompact(bool compact)
{
    if (compact == m_compact)
        return;
    m_compact = compact;
    UserDefaults::standard().setValue(kCompactKey, compact);
    rebuildSidebar();
}

bool MainWindowView::focusNextPrevChild(bool next)
{
    // Parts are built anew at their own times (the sidebar's tags, a record
    // page, the list's cards), and new widgets join the end of the window's
    // road: the road is laid in reading order before each step along it.
    layTabRoad();
    return QWidget::focusNextPrevChild(next);
}

void MainWindowView::layTabRoad()
{
    if (m_search && m_search->isVisible())
        return;
    // The banners across the top, the sidebar top to bottom, then the page
    // shown, in the order it laid its own controls in (after the page itself,
    // which takes the keys when it opens).
    QList<QWidget*> road = DSFocusKeeper::tabStops(m_banners, DSFocusKeeper::Order::road);
    if (m_sidebar) {
        road << m_sidebar;
        road << DSFocusKeeper::tabStops(m_sidebar, DSFocusKeeper::Order::built);
    }
    if (QWidget* page = m_detail ? m_detail->currentWidget() : nullptr) {
        road << page;
        // The history list comes after the controls above it, its cards in
        // reading order (they are built and dropped as it scrolls).
        HistoryRecordsList* list = page == m_history ? m_history->recordsList() : nullptr;
        for (QWidget* stop : DSFocusKeeper::tabStops(page, DSFocusKeeper::Order::road)) {
            if (!list || (stop != list && !list->isAncestorOf(stop)))
                road << stop;
        }
        if (list && list->isVisibleTo(page))
            road << list->tabStops();
    }
    DSFocusKeeper::layTabRoad(road);
}

void MainWindowView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (m_search)
        m_search->setGeometry(rect());
}

void MainWindowView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), DSColor::canvas().resolved());
}

void MainWindowView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    watchWindowClose();
}

void MainWindowView::watchWindowClose()
{
    // The view may be placed in its window after it was built.
    if (m_watchedWindow == window())
        return;
    if (m_watchedWindow)
        m_watchedWindow->removeEventFilter(this);
    m_watchedWindow = window();
    m_watchedWindow->installEventFilter(this);
}

bool MainWindowView::eventFilter(QObject* watched, QEvent* event)
{
    // The user closing the window (through the window manager) is asked about
    // an unsaved edit. The program's own closes (a sign-out it was not asked
    // for, a window replaced) ask nobody: the edit is saved, as the
    // question's default answer does.
    if (watched == m_watchedWindow && event->type() == QEvent::Close && !event->spontaneous()
        && hasUnsavedRecordEdit()) {
        if (auto* guard = dynamic_cast<PageLeaveGuard*>(m_recordPage.data()))
            guard->keepUnsavedEdits();
        return QWidget::eventFilter(watched, event);
    }
    if (watched == m_watchedWindow && event->type() == QEvent::Close && event->spontaneous()
        && hasUnsavedRecordEdit()) {
        event->ignore();
        QPointer<QWidget> closing = m_watchedWindow;
        leaveRecordPageThen([closing] {
            if (closing)
                closing->close();
        });
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

QFont MainWindowView::sidebarTitleFont(bool selected)
{
    return DSFont::inter(13.5, selected ? DSFont::Weight::semibold : DSFont::Weight::medium);
}

QFont MainWindowView::sidebarCountFont()
{
    return DSFont::inter(11, DSFont::Weight::semibold);
}

QRectF MainWindowView::sidebarCountRect(const QSize& row, const QString& count)
{
    if (count.isEmpty())
        return QRectF(row.width() - 12, row.height() / 2.0, 0, 0);
    const QFontMetricsF fm(sidebarCountFont());
    const qreal w = fm.horizontalAdvance(count) + 12;
    return QRectF(row.width() - 12 - w, (row.height() - fm.height() - 6) / 2, w, fm.height() + 6);
}

QRectF MainWindowView::sidebarTitleRect(const QSize& row, const QString& count)
{
    // After the 28-point icon tile (12 from the edge) and 10 of spacing; before
    // the count's capsule and 8 of spacing, or the row's 12-point inset.
    const qreal left = 12 + 28 + 10;
    const qreal right = count.isEmpty() ? row.width() - 12 : sidebarCountRect(row, count).left() - 8;
    return QRectF(left, 0, std::max<qreal>(0, right - left), row.height());
}
