#include "UI/MainWindow/SidebarTagsSection.h"

#include "Data/Models/TagName.h"

#include "Features/History/HistoryStore.h"
#include "Localization/CountedText.h"
#include "Localization/LocalizationManager.h"
#include "Services/Tags/TagManager.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Modifiers/DSAnimatedValue.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSScrollPlace.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/MainWindow/HistoryControls.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QtMath>

namespace {

QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

QHBoxLayout* hrow(QWidget* owner, int spacing, QMargins margins = {})
{
    auto* layout = new QHBoxLayout(owner);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

// A plain text button (show all, show less).
CardActionButton* textButton(const QString& text, QWidget* parent)
{
    auto* button
        = new CardActionButton({QString(), text, [] { return DSColor::Brand::text(); },
                                   [] { return DSColor::fixed(Qt::transparent); }, DSFont::caption(), 4, 4, -4, false},
            parent);
    return button;
}

// A short text on a capsule beside a tag's name (a tag the system made is
// marked "auto"). It only shows something: no click, no keys.
class TagMark : public QWidget {
public:
    TagMark(const QString& text, QWidget* parent)
        : QWidget(parent)
        , m_text(text)
    {
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAccessibleName(text);
        const QFontMetricsF metrics(markFont());
        setFixedSize(qCeil(metrics.horizontalAdvance(text) + 2 * horizontalPadding),
            qCeil(metrics.height() + 2 * verticalPadding));
        DSPaint::repaintOnStyleChanges(this);
    }
    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        DSPaint::fill(p, DSPaint::capsule(QRectF(rect())), DSColor::surfaceSubtle().resolved());
        p.setFont(markFont());
        p.setPen(DSColor::textTertiary().resolved());
        p.drawText(dsLabelCentered(QRectF(rect())), Qt::AlignCenter, m_text);
    }

private:
    static QFont markFont() { return DSFont::inter(10, DSFont::Weight::semibold); }
    static constexpr qreal horizontalPadding = 6;
    static constexpr qreal verticalPadding = 2;
    QString m_text;
};

// The catalogue's list. It shows the control the keys move to or press
// (DSKeyboardFocus::scrollToKeyboardFocus), and nothing else: QScrollArea's
// own Tab handling would also scroll back to the control the keys just left
// when Tab or Shift+Tab takes them out of the list.
class TagListArea : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
};

} // namespace

// MARK: TagRowButton

TagRowButton::TagRowButton(const QString& name, qint64 count, bool isSelected, QWidget* parent)
    : QAbstractButton(parent)
    , m_name(name)
    , m_count(count)
    , m_selected(isSelected)
    , m_hover(new DSAnimatedValue(this, 0))
{
    setText(QStringLiteral("#") + name);
    new DSHover(this, [this](bool hovered) { m_hover->animateTo(hovered ? 1 : 0, DSAnimation::fast()); });
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The row spans the sidebar: its focus indicator goes just inside it.
    const int inset = qCeil(DSFocusIndicator::outset);
    DSKeyboardFocus::setShape(this, 8 - inset, QMargins(inset, inset, inset, inset));
    DSPaint::repaintOnStyleChanges(this);
}

QSize TagRowButton::sizeHint() const
{
    return QSize(160, qCeil(QFontMetricsF(DSFont::sidebarTag()).height()) + 12);
}

void TagRowButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    DSPaint::fadeWhenDisabled(p, this);
    const QRectF r(rect());
    if (m_selected)
        DSPaint::fill(p, DSPaint::roundedRect(r, 8), DSColor::Brand::subtle().resolved());
    else if (m_hover->value() > 0)
        DSPaint::fill(p, DSPaint::roundedRect(r, 8),
            DSColor::opacity(DSColor::surfaceSubtle(), 0.5 * m_hover->value()).resolved());
    const QString count = QString::number(m_count);
    const QFontMetricsF small(DSFont::labelSmall());
    const qreal capsuleWidth = small.horizontalAdvance(count) + 16;
    const QRectF capsule(
        width() - capsuleWidth - 4, (height() - small.height() - 6) / 2, capsuleWidth, small.height() + 6);
    DSPaint::fill(p, DSPaint::capsule(capsule), DSColor::opacity(DSColor::surfaceSubtle(), 0.6).resolved());
    p.setFont(DSFont::labelSmall());
    p.setPen(DSColor::textTertiary().resolved());
    p.drawText(dsLabelCentered(capsule), Qt::AlignCenter, count);
    p.setFont(DSFont::sidebarTag());
    p.setPen(m_selected ? DSColor::Brand::text().resolved() : DSColor::textPrimary().resolved());
    const QRectF textRect(8, 0, capsule.left() - 16, height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetricsF(DSFont::sidebarTag()).elidedText(text(), Qt::ElideRight, textRect.width()));
}

// MARK: SidebarTagsSection

SidebarTagsSection::SidebarTagsSection(HistoryStore& store, TagManager& tags,
    std::function<std::optional<QString>()> selectedTag,
    std::function<void(const std::optional<QString>&)> setSelectedTag, Shown shown, QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_tags(tags)
    , m_selected(std::move(selectedTag))
    , m_setSelected(std::move(setSelectedTag))
    , m_layout(new QVBoxLayout(this))
    , m_expanded(shown.expanded)
    , m_showAllTags(shown.allTags)
{
    setObjectName(QStringLiteral("sidebar.tags"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(2);
    connect(&store, &HistoryStore::changed, this, &SidebarTagsSection::rebuild);
    connect(&tags, &TagManager::allTagsChanged, this, &SidebarTagsSection::rebuild);
    rebuild();
}

QList<TagRowButton*> SidebarTagsSection::rows() const
{
    return findChildren<TagRowButton*>();
}

void SidebarTagsSection::setExpanded(bool expanded)
{
    m_expanded = expanded;
    rebuild();
}

void SidebarTagsSection::rebuild()
{
    // A row, "show all" or the disclosure used from the keyboard keeps the
    // keys once built anew (a count changed, the list grew or shrank).
    const auto& counts = m_store.tagCounts();
    std::optional<DSFocusKeeper> keeper;
    if (!counts.isEmpty())
        keeper.emplace(this);
    while (QLayoutItem* item = m_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    m_showAll = nullptr;
    m_manage = nullptr;
    if (counts.isEmpty()) {
        // The group goes, and the sheet it presented with it.
        if (m_sheet)
            m_sheet->close();
        hide();
        return;
    }
    show();
    auto* header = new QWidget(this);
    auto* h = hrow(header, 6);
    auto* disclosure = new CircleIconButton(
        m_expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"), 9,
        [] { return DSColor::textTertiary(); }, [] { return DSColor::fixed(Qt::transparent); }, 14, header);
    disclosure->setObjectName(QStringLiteral("sidebar.tags.disclosure"));
    connect(disclosure, &QAbstractButton::clicked, this, [this] { setExpanded(!m_expanded); });
    h->addWidget(disclosure);
    h->addWidget(new DSSymbol(
        QStringLiteral("tag"), 11, [] { return DSColor::textSecondary(); }, QSize(14, 14), header));
    QFont headerFont = DSFont::sidebarHeader();
    headerFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    h->addWidget(new DSText(
        t("tags.title").toUpper(), headerFont, [] { return DSColor::textSecondary(); }, header));
    h->addStretch();
    auto* manage = new CircleIconButton(
        QStringLiteral("gearshape"), 12, [] { return DSColor::textTertiary(); },
        [] { return DSColor::fixed(Qt::transparent); }, 22, header);
    manage->setObjectName(QStringLiteral("sidebar.tags.manage"));
    manage->setToolTip(t("tags.manage"));
    connect(manage, &QAbstractButton::clicked, this, [this] { openManageSheet(); });
    m_manage = manage;
    h->addWidget(manage);
    m_layout->addWidget(header);
    if (!m_expanded) {
        keeper->restore();
        return;
    }

    const std::optional<QString> selected = m_selected ? m_selected() : std::nullopt;
    const int visible = m_showAllTags ? int(counts.size()) : std::min<int>(maxVisibleTags, int(counts.size()));
    for (int i = 0; i < visible; ++i) {
        const auto& entry = counts[i];
        // The row names the tag as the catalogue (and Manage tags) does.
        const QString name = m_tags.nameOnRecords(entry.name);
        auto* row = new TagRowButton(name, entry.count, selected && TagName::same(*selected, name), this);
        connect(row, &QAbstractButton::clicked, this, [this, name] {
            const std::optional<QString> current = m_selected ? m_selected() : std::nullopt;
            if (m_setSelected)
                m_setSelected(current && TagName::same(*current, name) ? std::nullopt : std::optional<QString>(name));
        });
        m_layout->addWidget(row);
    }
    if (counts.size() > maxVisibleTags) {
        const QString label
            = m_showAllTags ? t("tags.showLess") : t("tags.showAll") + QStringLiteral(" (%1)").arg(counts.size());
        auto* button = textButton(label, this);
        button->setObjectName(QStringLiteral("sidebar.tags.showAll"));
        connect(button, &QAbstractButton::clicked, this, [this] {
            m_showAllTags = !m_showAllTags;
            rebuild();
        });
        m_showAll = button;
        m_layout->addWidget(button, 0, Qt::AlignLeft);
    }
    keeper->restore();
}

QDialog* SidebarTagsSection::openManageSheet()
{
    if (m_sheet)
        return m_sheet;
    auto* sheet = new ManageTagsSheet(m_tags, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    m_sheet = sheet;
    sheet->open();
    return sheet;
}

// MARK: ManageTagsSheet

ManageTagsSheet::ManageTagsSheet(TagManager& tags, QWidget* parent)
    : QDialog(parent)
    , m_tags(tags)
{
    setObjectName(QStringLiteral("tags.manageSheet"));
    setWindowTitle(t("tags.manage"));
    setFixedSize(480, 440);
    DSPaint::repaintOnStyleChanges(this);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    m_body = new QWidget(this);
    v->addWidget(m_body);
    connect(&tags, &TagManager::allTagsChanged, this, &ManageTagsSheet::rebuild);
    rebuild();
}

QWidget* ManageTagsSheet::row(const QString& name) const
{
    // Rows of a list built before stay until they are deleted, in the list
    // that was hidden then.
    for (QWidget* w : findChildren<QWidget*>(QStringLiteral("tags.row"))) {
        if (w->property("tagName").toString() == name && w->isVisibleTo(this))
            return w;
    }
    return nullptr;
}

void ManageTagsSheet::startRename(const std::shared_ptr<TagItem>& tag)
{
    m_editing = tag;
    m_editName = tag ? tag->name() : QString();
    m_error.clear();
    rebuild();
}

void ManageTagsSheet::cancelRename()
{
    m_keysTo = std::exchange(m_editing, nullptr);
    m_error.clear();
    rebuild();
}

void ManageTagsSheet::commitRename()
{
    if (!m_editing || m_applyingRename)
        return;
    const QString name = m_renameField ? m_renameField->text() : m_editName;
    const std::shared_ptr<TagItem> tag = m_editing;
    TagManager::RenameResult result;
    {
        // The catalogue re-reads and re-sorts its tags inside the rename. A
        // sheet built then would still be renaming, on the tag's new row.
        const QScopedValueRollback<bool> applying(m_applyingRename, true);
        result = m_tags.renameTag(tag, name);
    }
    if (result == TagManager::RenameResult::nameTaken) {
        // Two tags may not share a name: the row stays open with the reason.
        m_editName = name;
        m_error = t("tags.nameTaken");
        rebuild();
        return;
    }
    // Renamed, unchanged or refused by the store: the row goes back to its
    // normal form, wherever its name now sorts it, and keeps the keys.
    m_editing.reset();
    m_error.clear();
    m_keysTo = tag;
    rebuild();
}

QWidget* ManageTagsSheet::renameButton(const QString& name) const
{
    QWidget* tagRow = row(name);
    if (!tagRow)
        return nullptr;
    return tagRow->findChild<QWidget*>(QStringLiteral("tags.rename"));
}

void ManageTagsSheet::requestDelete(const std::shared_ptr<TagItem>& tag)
{
    m_toDelete = tag;
    const DSDestructiveConfirmation confirmation = dsDestructiveConfirmation(
        this, t("tags.deleteConfirm.title"), t("tags.deleteConfirm.message"), t("common.cancel"), t("common.delete"));
    QMessageBox* box = confirmation.box;
    box->setObjectName(QStringLiteral("tags.deleteConfirm"));
    QPushButton* cancel = confirmation.cancel;
    QPushButton* del = confirmation.confirm;
    del->setObjectName(QStringLiteral("delete"));
    connect(cancel, &QAbstractButton::clicked, this, [this] { m_toDelete.reset(); });
    connect(del, &QAbstractButton::clicked, this, [this] {
        if (auto tag = std::exchange(m_toDelete, nullptr))
            m_tags.deleteTag(tag);
    });
    m_confirm = box;
    box->open();
}

void ManageTagsSheet::keyPressEvent(QKeyEvent* event)
{
    // Escape while a row is renamed ends the rename (the keys go back to the
    // row); only Escape in the catalogue itself closes it.
    if (m_editing && event->matches(QKeySequence::Cancel)) {
        cancelRename();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ManageTagsSheet::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), DSColor::canvas().resolved());
}

void ManageTagsSheet::rebuild()
{
    if (m_applyingRename)
        return;
    // The keys stay in the sheet while its rows are built anew: on the row's
    // field when a rename starts, on the row's rename button when a rename
    // ends (wherever the new name sorts the row), else on the control that
    // replaces theirs. The list stays scrolled where it was; the keys'
    // control is brought into view only when the keys were in view before,
    // and a renamed row only when its new place is in view.
    //
    // A rebuild while a row is renamed (the catalogue changed meanwhile) keeps
    // where the user was in the field; noted first, as the field loses its
    // selection when the keeper takes the keys from it.
    const int cursor = m_renameField ? m_renameField->cursorPosition() : -1;
    const int selectionStart = m_renameField ? m_renameField->selectionStart() : -1;
    const int selectionLength = m_renameField ? int(m_renameField->selectedText().size()) : 0;
    const DSScrollPlace place(m_scroll);
    const DSFocusKeeper keeper(m_body);
    const bool renameStarts = m_editing && !m_renameField;
    const std::shared_ptr<TagItem> keysTo = std::exchange(m_keysTo, nullptr);
    m_renameField = nullptr;
    if (QLayout* old = m_body->layout()) {
        while (QLayoutItem* item = old->takeAt(0)) {
            if (QWidget* w = item->widget()) {
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
        delete old;
    }
    auto* v = new QVBoxLayout(m_body);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    const auto& all = m_tags.allTags();

    auto* header = new QWidget(m_body);
    auto* h = hrow(header, 8, QMargins(28, 20, 28, 16));
    auto* titles = new QWidget(header);
    auto* tv = new QVBoxLayout(titles);
    tv->setContentsMargins(0, 0, 0, 0);
    tv->setSpacing(4);
    tv->addWidget(new DSText(
        t("tags.manage"), DSFont::inter(18, DSFont::Weight::bold), [] { return DSColor::textPrimary(); }, titles));
    auto* total = new DSText(
        countedText(QStringLiteral("tags.total"), all.size()), DSFont::inter(13),
        [] { return DSColor::textTertiary(); }, titles);
    total->setObjectName(QStringLiteral("tags.total"));
    tv->addWidget(total);
    h->addWidget(titles);
    h->addStretch();
    auto* close = new CircleIconButton(
        QStringLiteral("xmark"), 11, [] { return DSColor::textSecondary(); },
        [] { return DSColor::opacity(DSColor::surfaceSubtle(), 0.6); }, 24, header);
    close->setObjectName(QStringLiteral("tags.close"));
    connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
    h->addWidget(close);
    v->addWidget(header);
    v->addWidget(new DSDivider(std::nullopt, m_body));

    m_scroll = nullptr;
    if (all.isEmpty()) {
        v->addWidget(new DSEmptyState(QStringLiteral("tag.slash"), t("tags.noTagsYet"), t("tags.noTagsDesc"),
                         std::nullopt, {}, m_body),
            1);
        keeper.restore();
        return;
    }
    auto* scroll = new TagListArea(m_body);
    // The list is no stop of its own. It shows the control the keys are on
    // when they move to it (Tab, Shift+Tab, the arrows) or press it (Space,
    // Return): a row a rename sorted out of view, which kept the keys, comes
    // back into view before its rename opens.
    scroll->setFocusPolicy(Qt::NoFocus);
    DSKeyboardFocus::scrollToKeyboardFocus(scroll, 0, 8);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    DSPaint::slimScrollIndicator(scroll->verticalScrollBar());
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget;
    auto* list = new QVBoxLayout(content);
    list->setContentsMargins(0, 8, 0, 8);
    list->setSpacing(0);
    for (int i = 0; i < all.size(); ++i) {
        const auto tag = all[i];
        auto* rowWidget = new QWidget(content);
        rowWidget->setObjectName(QStringLiteral("tags.row"));
        rowWidget->setProperty("tagName", tag->name());
        auto* r = hrow(rowWidget, 14, QMargins(28, 12, 28, 12));
        const bool editing = m_editing && m_editing->name() == tag->name();
        if (editing) {
            auto* field = new QLineEdit(m_editName, rowWidget);
            field->setObjectName(QStringLiteral("tags.renameField"));
            if (selectionStart >= 0 && selectionLength > 0)
                field->setSelection(selectionStart, selectionLength);
            else if (cursor >= 0)
                field->setCursorPosition(cursor);
            field->setPlaceholderText(t("tags.tagName"));
            field->setFont(DSFont::inter(14));
            connect(field, &QLineEdit::returnPressed, this, &ManageTagsSheet::commitRename);
            connect(field, &QLineEdit::textEdited, this, [this](const QString& text) { m_editName = text; });
            m_renameField = field;
            auto* fieldColumn = new QWidget(rowWidget);
            auto* fc = new QVBoxLayout(fieldColumn);
            fc->setContentsMargins(0, 0, 0, 0);
            fc->setSpacing(4);
            fc->addWidget(field);
            if (!m_error.isEmpty()) {
                auto* error = new DSText(
                    m_error, DSFont::caption(), [] { return DSColor::Semantic::error(); }, fieldColumn);
                error->setObjectName(QStringLiteral("tags.renameError"));
                fc->addWidget(error);
            }
            r->addWidget(fieldColumn, 1);
            auto* save = new DSButton(
                t("common.save"), std::nullopt, DSButtonVariant::primary, DSButtonSize::sm, false, false, rowWidget);
            save->setObjectName(QStringLiteral("tags.save"));
            connect(save, &QAbstractButton::clicked, this, &ManageTagsSheet::commitRename);
            auto* cancel = new DSButton(t("common.cancel"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::sm,
                false, false, rowWidget);
            cancel->setObjectName(QStringLiteral("tags.cancel"));
            connect(cancel, &QAbstractButton::clicked, this, &ManageTagsSheet::cancelRename);
            r->addWidget(save);
            r->addWidget(cancel);
        } else {
            r->addWidget(new DSSymbol(
                QStringLiteral("tag.fill"), 12, [] { return DSColor::textTertiary(); }, QSize(16, 16), rowWidget));
            r->addWidget(new DSText(
                tag->name(), DSFont::inter(14, DSFont::Weight::medium), [] { return DSColor::textPrimary(); },
                rowWidget));
            if (tag->isAutoTag()) {
                // A mark, not a control: no click and no Tab stop.
                auto* autoMark = new TagMark(t("tags.auto"), rowWidget);
                autoMark->setObjectName(QStringLiteral("tags.autoMark"));
                r->addWidget(autoMark);
            }
            r->addStretch();
            auto* rename = new CircleIconButton(
                QStringLiteral("pencil"), 13, [] { return DSColor::textSecondary(); },
                [] { return DSColor::opacity(DSColor::surfaceSubtle(), 0.5); }, 28, rowWidget);
            rename->setObjectName(QStringLiteral("tags.rename"));
            rename->setProperty("focusKey", tag->name());
            rename->setToolTip(t("tags.rename"));
            connect(rename, &QAbstractButton::clicked, this, [this, tag] { startRename(tag); });
            auto* del = new CircleIconButton(
                QStringLiteral("trash"), 13, [] { return DSColor::opacity(DSColor::Semantic::error(), 0.7); },
                [] { return DSColor::opacity(DSColor::Semantic::error(), 0.06); }, 28, rowWidget);
            del->setObjectName(QStringLiteral("tags.delete"));
            del->setProperty("focusKey", tag->name());
            DSFocusKeeper::markDestructive(del);
            del->setToolTip(t("common.delete"));
            connect(del, &QAbstractButton::clicked, this, [this, tag] { requestDelete(tag); });
            r->addWidget(rename);
            r->addWidget(del);
        }
        list->addWidget(rowWidget);
        if (i + 1 < all.size()) {
            auto* separator = new QWidget(content);
            separator->setFixedHeight(1);
            auto* sl = hrow(separator, 0, QMargins(28, 0, 28, 0));
            sl->addWidget(new DSDivider(std::nullopt, separator));
            list->addWidget(separator);
        }
    }
    list->addStretch();
    scroll->setWidget(content);
    // The scroll area fills its widget with the palette; the canvas shows through instead.
    content->setAutoFillBackground(false);
    v->addWidget(scroll, 1);
    m_scroll = scroll;
    place.restore(scroll);
    QWidget* keysRow = keysTo && keeper.hadFocus() ? renameButton(keysTo->name()) : nullptr;
    if (renameStarts && keeper.hadFocus() && m_renameField)
        m_renameField->setFocus(Qt::OtherFocusReason);
    else if (keysRow)
        keysRow->setFocus(Qt::OtherFocusReason);
    else
        keeper.restore();
    // A rename that sorts the row elsewhere leaves the list where the user
    // was: the keys go with the row without pulling the list after it. A row
    // whose new place is still (partly) in view is shown whole.
    const bool rowLeftTheView = keysRow
        && !scroll->viewport()->rect().intersects(
            QRect(keysRow->mapTo(scroll->viewport(), QPoint(0, 0)), keysRow->size()));
    if (!rowLeftTheView)
        place.showFocus(scroll);
}
