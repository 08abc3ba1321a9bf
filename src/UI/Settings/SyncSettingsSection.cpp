/*
 * Draws the sync card of the settings window and keeps it in step with the sync engine. The
 * engine's status picks a view, and rebuild() discards the old view and builds the wanted one from
 * nothing, so no widget has to be updated piece by piece. Engine signals come in through
 * followEngine(), which leaves a password form alone while that same form is still wanted. Typed
 * passwords live in members, not in the fields, so a rebuilt form gets its text back. submit()
 * passes them to the service functions in a task and rebuilds when it ends. Tasks hold guarded
 * pointers, since the window can close while they wait.
 */
#include "UI/Settings/SyncSettingsSection.h"

#include "Async/Clock.h"
#include "Async/TaskHandle.h"
#include "Core/ProductSite.h"
#include "Localization/CountedText.h"
#include "Localization/InterfaceLocale.h"
#include "Localization/LocalizationManager.h"
#include "Services/Auth/AuthError.h"
#include "Services/Logging/LoggingService.h"
#include "Services/Sync/SyncAPIClient.h"
#include "UI/DesignSystem/Components/DSButton.h"
#include "UI/DesignSystem/Components/DSFeedback.h"
#include "UI/DesignSystem/Components/DSText.h"
#include "UI/DesignSystem/Modifiers/DSFocusKeeper.h"
#include "UI/DesignSystem/Modifiers/DSPainting.h"
#include "UI/DesignSystem/Modifiers/DSSurface.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/DesignSystem/Tokens/DSFont.h"
#include "UI/Panels/DesktopOpening.h"
#include "UI/Settings/SettingsBuildingBlocks.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QLocale>
#include <QMimeData>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <exception>

namespace {

const QString kCategory = QStringLiteral("Settings");

// The key is looked up at each call and the result goes into the widget as plain text, so a view
// keeps the language it was built in until it is built again.
QString t(const char* key)
{
    return LocalizationManager::shared().t(QString::fromLatin1(key));
}

// The colours are functions so that they serve in both ways used below: called for a value, as in
// orange(), or passed by name where DSSymbol and DSText want a colour function.
AdaptiveColor orange()
{
    return SettingsColors::orange();
}
AdaptiveColor green()
{
    return SettingsColors::green();
}
AdaptiveColor blue()
{
    return SettingsColors::blue();
}
AdaptiveColor red()
{
    return DSColor::Semantic::error();
}

// The row has no margins of its own and no parent until the caller puts it into a layout; its
// layout takes over the widgets given. A stretch before them pushes them to the right end, one
// after them keeps them at the left. Callers rely on the layout being a QHBoxLayout when they cast
// it to add more.
QWidget* hbox(
    std::initializer_list<QWidget*> widgets, int spacing, bool stretchBefore = false, bool stretchAfter = false)
{
    auto* w = new QWidget;
    auto* l = new QHBoxLayout(w);
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(spacing);
    if (stretchBefore)
        l->addStretch(1);
    for (QWidget* child : widgets)
        l->addWidget(child);
    if (stretchAfter)
        l->addStretch(1);
    return w;
}

// Callers pass a smaller wrapWidth when something stands beside the text: 440 next to the icon
// tile, 420 behind a small symbol inside a tinted box.
DSText* caption(const QString& text, DSColorToken color, qreal wrapWidth = 460)
{
    auto* label = new DSText(text, DSFont::caption(), std::move(color));
    label->setWrapping(wrapWidth, 2, Qt::AlignLeft);
    return label;
}

// A rounded tinted box around content.
DSSurface* tintedBox(AdaptiveColor tint, qreal opacity, QWidget* content)
{
    // The look takes its colour as a function that runs after this call has returned, so tint and
    // opacity are captured by value.
    auto* box = new DSSurface(DSSurface::Look {[tint, opacity] { return DSColor::opacity(tint, opacity); },
                                  DSRadius::sm, {}, 0, std::nullopt},
        QMargins(10, 10, 10, 10), QBoxLayout::LeftToRight);
    box->contentLayout()->addWidget(content);
    return box;
}

QWidget* iconTile(const QString& symbol, AdaptiveColor tint)
{
    auto* tile = new DSSurface(
        DSSurface::Look {[tint] { return DSColor::opacity(tint, 0.12); }, DSRadius::md, {}, 0, std::nullopt},
        QMargins(0, 0, 0, 0), QBoxLayout::LeftToRight);
    tile->setFixedSize(40, 40);
    tile->contentLayout()->addWidget(new DSSymbol(
        symbol, 18, [tint] { return tint; }, QSize(40, 40)));
    return tile;
}

QWidget* titleRow(QWidget* tile, const QString& title, const QString& description)
{
    auto* texts = new QWidget;
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(new DSText(title, DSFont::inter(15, DSFont::Weight::semibold), DSColor::textPrimary));
    column->addWidget(caption(description, DSColor::textSecondary, 440));
    auto* row = hbox({tile, texts}, 12);
    // The tile has a fixed size, so without an alignment the layout would centre it vertically
    // beside a description that wraps over several lines.
    static_cast<QHBoxLayout*>(row->layout())->setAlignment(tile, Qt::AlignTop);
    return row;
}

// Returns a row that is built at once but shown only when refreshValidation() finds a reason for
// it.
QWidget* inlineHint(const QString& icon, AdaptiveColor color, const QString& text)
{
    auto token = [color] { return color; };
    auto* row = hbox(
        {new DSSymbol(icon, 11, token, QSize(12, 12)), new DSText(text, DSFont::caption(), token)}, 4, false, true);
    // The indent is set on the widget because hbox() zeroed the margins of the layout. 28 is the 8
    // of padding plus the 20 of the symbol in secureField(), so the hint starts where the field's
    // symbol ends.
    row->setContentsMargins(28, 0, 0, 0);
    return row;
}

QWidget* featureBullet(const QString& icon, AdaptiveColor color, const QString& text)
{
    auto* label = new DSText(text, DSFont::caption(), [] { return DSColor::opacity(DSColor::textPrimary(), 0.8); });
    label->setWrapping(440, 2, Qt::AlignLeft);
    return hbox({new DSSymbol(
                     icon, 12, [color] { return color; }, QSize(16, 16)),
                    label},
        8, false, true);
}

} // namespace

// The header and the empty card are made once here; later changes replace only what is inside the
// card. The engine is not activated yet: that waits for the first showEvent().
SyncSettingsSection::SyncSettingsSection(const QString& userEmail, SyncSectionServices services, QWidget* parent)
    : QWidget(parent)
    , m_userEmail(userEmail)
    , m_services(std::move(services))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* linkButton = new DSButton(
        t("sync.howItWorks"), QStringLiteral("questionmark.circle"), DSButtonVariant::ghost, DSButtonSize::sm);
    // The button is captured as the anchor for openPage(). It is the sender of the signal, so it
    // exists whenever the lambda runs.
    connect(linkButton, &QAbstractButton::clicked, this, [linkButton] {
        DesktopOpening::openPage(ProductSite::page(QStringLiteral("/docs/cross-device-sync")), linkButton);
    });
    QFont headerFont = DSFont::system(12, DSFont::Weight::bold);
    headerFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    auto* header
        = hbox({new DSSymbol(QStringLiteral("arrow.triangle.2.circlepath"), 12, DSColor::textSecondary, QSize(14, 14)),
                   new DSText(t("sync.title").toUpper(), headerFont, DSColor::textPrimary)},
            6);
    static_cast<QHBoxLayout*>(header->layout())->addStretch(1);
    header->layout()->addWidget(linkButton);
    header->setContentsMargins(4, 0, 0, 0);
    column->addWidget(header);

    auto* card
        = new DSSurface(DSSurface::Look {DSColor::surface, DSRadius::xl, DSColor::surfaceSubtle, 0.5, DSShadow::md()},
            QMargins(22, 22, 22, 22), QBoxLayout::TopToBottom);
    // rebuild() works on these two members, so they have to be set before its first call at the
    // end of the constructor.
    m_card = card;
    m_cardLayout = card->contentLayout();
    column->addWidget(card);

    // There may be no engine; then nothing is connected and the card shows the loading row. The
    // loop needs all four signals to have the same signature, because the braced list must have
    // one element type.
    if (SyncManagerProtocol* engine = manager()) {
        for (auto signal : {&SyncManagerProtocol::statusChanged, &SyncManagerProtocol::isSyncingChanged,
                 &SyncManagerProtocol::lastSyncDateChanged, &SyncManagerProtocol::unsyncedCountChanged})
            connect(engine, signal, this, &SyncSettingsSection::followEngine);
    }
    rebuild();
}

// An engine given in the services wins over the shared one. The result can be null, so callers
// check it, except syncedView() and the error case of rebuild(): wantedView() chooses those views
// only when an engine exists.
SyncManagerProtocol* SyncSettingsSection::manager() const
{
    return m_services.manager ? m_services.manager : SyncManagerProtocol::shared();
}

// Counts what a reader sees as characters, not UTF-16 units: an "e" followed by a combining accent
// has size() 2 but counts as 1. The finder starts at position 0 and gives -1 past the end, so "ab"
// yields the boundaries 1 and 2, hence 2, and an empty text yields 0.
int SyncSettingsSection::characterCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

void SyncSettingsSection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A widget gets a show event each time it is shown again, for instance when its page comes
    // back; the flag keeps the activation to the first one.
    if (m_activated)
        return;
    m_activated = true;
    // The task may outlive both this widget and the engine, so it gets a guarded pointer and a
    // copy of the address instead of this.
    QPointer<SyncManagerProtocol> engine = manager();
    const QString email = m_userEmail;
    if (engine) {
        TaskHandle::start([engine, email](CancellationToken) -> QCoro::Task<void> {
            if (engine)
                co_await engine->activate(email, false);
        });
    }
}

// Translates the engine's status into a view without changing anything, so followEngine() can
// compare the answer with m_view before deciding to rebuild.
SyncSettingsSection::View SyncSettingsSection::wantedView() const
{
    SyncManagerProtocol* engine = manager();
    if (!engine)
        return View::unavailable;
    switch (engine->status().kind) {
    // Disabled shows the loading row rather than an error.
    case SyncStatus::Kind::Disabled: return View::loading;
    case SyncStatus::Kind::NeedsSetup: return View::setup;
    case SyncStatus::Kind::NeedsPassword: return View::enterPassword;
    // Both share a view; syncedView() tells a running sync from a finished one by asking
    // isSyncing().
    case SyncStatus::Kind::Syncing:
    case SyncStatus::Kind::Synced: return View::synced;
    case SyncStatus::Kind::Error: return View::error;
    }
    // Reached only by a value without a case above. Leaving out a default label lets compilers
    // warn when a new kind is not handled.
    return View::loading;
}

// A rebuild replaces the input fields, which would disturb someone typing. If the unsynced count
// changes while the set-up form is open, wantedView() is still setup and nothing happens. The
// synced and error views are rebuilt even when the view stays the same, because their date, count
// or message may have changed.
void SyncSettingsSection::followEngine()
{
    const View wanted = wantedView();
    if (wanted == m_view && (wanted == View::setup || wanted == View::enterPassword))
        return;
    rebuild();
}

void SyncSettingsSection::rebuild()
{
    // A control used from the keyboard (Show, a password's Return) keeps the
    // keys on the one that replaces it, or a neighbour.
    const DSFocusKeeper keeper(m_card);
    // takeAt() hands over the layout item, which has to be deleted here, but the widget in it
    // stays a child of the card and needs its own removal.
    while (QLayoutItem* item = m_cardLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // Hidden at once so that the old view does not show beside the new one. The deletion
            // is deferred because rebuild() can run inside a click handler of a button in this
            // very view, as toggleShowPassword() does.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // These point into the view just removed. Only the two form views set them again, and
    // refreshValidation() skips those that stay null.
    m_minCharsHint = m_mismatchHint = m_submitButton = nullptr;
    // Set before the view is filled and checked, since canSubmit() applies the rule that belongs
    // to m_view.
    m_view = wantedView();
    QWidget* content = nullptr;
    switch (m_view) {
    case View::unavailable:
    case View::loading: content = loadingView(); break;
    case View::setup: content = setupView(); break;
    case View::enterPassword: content = enterPasswordView(); break;
    case View::synced: content = syncedView(); break;
    case View::error: content = errorView(manager()->status().message); break;
    }
    m_cardLayout->addWidget(content);
    // The new form has its hints and button in their initial state; this shows or hides them and
    // enables the button to suit the text already held in the members.
    refreshValidation();
    keeper.restore();
}

// Also stands in for the unavailable view, when there is no engine to ask.
QWidget* SyncSettingsSection::loadingView()
{
    auto* spinner = DSButton::spinner();
    return hbox({spinner, new DSText(t("common.loading"), DSFont::body(), DSColor::textSecondary)}, 8, false, true);
}

// The field and its member stay in step: the member fills the field when it is built, and each
// edit writes back to m_confirmation or m_password. The colour comes as a resolved QColor, so the
// symbol keeps that shade until the next rebuild.
QWidget* SyncSettingsSection::secureField(
    const QString& icon, const QColor& color, const QString& placeholder, bool confirmation)
{
    auto* edit = new QLineEdit;
    edit->setEchoMode(QLineEdit::Password);
    edit->setFrame(false);
    edit->setPlaceholderText(placeholder);
    edit->setFont(DSFont::body());
    // Done before textChanged is connected, so restoring the text does not run the handler while
    // the form is still half built.
    edit->setText(confirmation ? m_confirmation : m_password);
    // Turns off the focus ring macOS draws around the field itself; the surface around it serves
    // as the frame. The attribute has no effect on other platforms.
    edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    settingsStyleTextInput(edit);
    connect(edit, &QLineEdit::textChanged, this, [this, confirmation](const QString& text) {
        (confirmation ? m_confirmation : m_password) = text;
        refreshValidation();
    });
    auto* box = new DSSurface(DSSurface::Look {DSColor::surface, DSRadius::sm, DSColor::surfaceSubtle, 1, std::nullopt},
        QMargins(8, 8, 8, 8), QBoxLayout::LeftToRight);
    box->contentLayout()->setSpacing(8);
    box->contentLayout()->addWidget(new DSSymbol(
        icon, 14, [color] { return DSColor::fixed(color); }, QSize(20, 20)));
    box->contentLayout()->addWidget(edit, 1);
    return box;
}

// Sets the members first and then the visible fields, if a form is open; with another view
// showing, only the members change.
void SyncSettingsSection::setPasswords(const QString& password, const QString& confirmation)
{
    m_password = password;
    m_confirmation = confirmation;
    for (QLineEdit* edit : m_card->findChildren<QLineEdit*>()) {
        // Without the blocker each setText() would run the handler and validate a form that is
        // only partly filled; one refreshValidation() after the loop does it instead.
        QSignalBlocker block(edit);
        // The confirmation field is known by its placeholder, so secureField() has to receive the
        // same translated text. The unlock form has no such field, and its single field gets the
        // password.
        edit->setText(edit->placeholderText() == t("sync.confirmPassword") ? confirmation : password);
    }
    refreshValidation();
}

// The one rule for whether the form may be sent, used for the button's state and again by
// submit(). A new password needs the minimum length and a matching confirmation; an existing one
// only has to be non-empty, as its length was settled when it was created. Views without a form
// give false.
bool SyncSettingsSection::canSubmit() const
{
    if (m_isProcessing)
        return false;
    if (m_view == View::setup)
        return characterCount(m_password) >= minimumPasswordLength && m_password == m_confirmation;
    if (m_view == View::enterPassword)
        return !m_password.isEmpty();
    return false;
}

// Brings hints and button in line with the members; it runs after each edit, each rebuild and when
// a submission starts. Whatever the current view lacks is null and skipped.
void SyncSettingsSection::refreshValidation()
{
    const int count = characterCount(m_password);
    if (m_minCharsHint)
        m_minCharsHint->setVisible(count >= 1 && count < minimumPasswordLength);
    if (m_mismatchHint)
        m_mismatchHint->setVisible(!m_confirmation.isEmpty() && m_confirmation != m_password);
    if (m_submitButton) {
        m_submitButton->setEnabled(canSubmit());
        // The cast holds because both forms store a DSButton in m_submitButton.
        static_cast<DSButton*>(m_submitButton)->setLoading(m_isProcessing);
    }
}

// The form for a first password. After a failed attempt it is built anew with the typed text still
// in place and the error line above the button.
QWidget* SyncSettingsSection::setupView()
{
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(titleRow(iconTile(QStringLiteral("lock.shield.fill"), DSColor::Brand::base()),
        t("sync.crossDeviceAvailable"), t("sync.crossDeviceDesc")));

    auto* features = new QWidget;
    auto* featureColumn = new QVBoxLayout(features);
    featureColumn->setContentsMargins(0, 0, 0, 0);
    featureColumn->setSpacing(6);
    featureColumn->addWidget(new DSText(t("sync.howItWorksLabel"), DSFont::captionStrong(), DSColor::textSecondary));
    featureColumn->addWidget(featureBullet(QStringLiteral("key.fill"), orange(), t("sync.bullet1")));
    featureColumn->addWidget(featureBullet(QStringLiteral("lock.shield.fill"), green(), t("sync.bullet2")));
    featureColumn->addWidget(featureBullet(QStringLiteral("icloud"), blue(), t("sync.bullet3")));
    featureColumn->addWidget(featureBullet(
        QStringLiteral("arrow.triangle.2.circlepath"), DSColor::fixed(QColor(175, 82, 222)), t("sync.bullet4")));
    column->addWidget(features);
    column->addWidget(new DSDivider);

    auto* block = new QWidget;
    auto* blockColumn = new QVBoxLayout(block);
    blockColumn->setContentsMargins(0, 0, 0, 0);
    blockColumn->setSpacing(8);
    blockColumn->addWidget(new DSText(t("sync.createPassword"), DSFont::captionStrong(), DSColor::textPrimary));
    blockColumn->addWidget(
        secureField(QStringLiteral("key"), orange().resolved(), t("sync.passwordPlaceholder"), false));
    blockColumn->addWidget(
        secureField(QStringLiteral("key.fill"), orange().resolved(), t("sync.confirmPassword"), true));
    // Both hints are created whatever the text is; refreshValidation(), called by rebuild() once
    // the view is in the card, decides which is seen.
    m_minCharsHint = inlineHint(QStringLiteral("info.circle"), DSColor::textSecondary(), t("sync.passwordMinChars"));
    m_mismatchHint = inlineHint(QStringLiteral("exclamationmark.circle"), orange(), t("sync.passwordsDontMatch"));
    blockColumn->addWidget(m_minCharsHint);
    blockColumn->addWidget(m_mismatchHint);
    column->addWidget(block);

    auto* warning = hbox({new DSSymbol(QStringLiteral("exclamationmark.triangle.fill"), 12, orange, QSize(14, 14)),
                             caption(t("sync.rememberPassword"), DSColor::textSecondary, 420)},
        8);
    column->addWidget(tintedBox(orange(), 0.08, warning));
    // The message of the last failed attempt. submit() clears it when the next attempt starts, so
    // it survives rebuilds in between.
    if (m_errorMessage)
        column->addWidget(caption(*m_errorMessage, red));

    auto* button = new DSButton(
        t("sync.setupSync"), QStringLiteral("arrow.triangle.2.circlepath"), DSButtonVariant::primary, DSButtonSize::sm);
    button->setObjectName(QStringLiteral("sync.submit"));
    connect(button, &QAbstractButton::clicked, this, &SyncSettingsSection::submit);
    m_submitButton = button;
    column->addWidget(hbox({button}, 0, true));
    return view;
}

// Asks for the password that already exists, so there is one field and no length or mismatch hint;
// those pointers stay null.
QWidget* SyncSettingsSection::enterPasswordView()
{
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(
        titleRow(iconTile(QStringLiteral("key.fill"), blue()), t("sync.isSetUp"), t("sync.enterPasswordDesc")));
    auto* hint = hbox({new DSSymbol(QStringLiteral("info.circle.fill"), 12, blue, QSize(14, 14)),
                          caption(t("sync.enterPasswordHint"), DSColor::textSecondary, 420)},
        8);
    column->addWidget(tintedBox(blue(), 0.06, hint));
    column->addWidget(secureField(QStringLiteral("key"), blue().resolved(), t("sync.encryptionPassword"), false));
    if (m_errorMessage)
        column->addWidget(caption(*m_errorMessage, red));
    auto* button
        = new DSButton(t("sync.connect"), QStringLiteral("lock.open"), DSButtonVariant::primary, DSButtonSize::sm);
    button->setObjectName(QStringLiteral("sync.submit"));
    connect(button, &QAbstractButton::clicked, this, &SyncSettingsSection::submit);
    m_submitButton = button;
    column->addWidget(hbox({button}, 0, true));
    return view;
}

// Sends the typed password to set-up or unlock, depending on the form. All the task needs is
// copied first, because the view can change or the whole section can go while it waits.
void SyncSettingsSection::submit()
{
    // Also stops a second press during a running attempt, since canSubmit() is false while
    // m_isProcessing is set.
    if (!canSubmit())
        return;
    // Kept as a local because the engine's signals can move m_view on to another view before the
    // task ends; the error sentence and the log line must still name the step that was started.
    const bool setup = m_view == View::setup;
    const auto action = setup ? m_services.setupEncryption : m_services.unlockWithPassword;
    m_isProcessing = true;
    m_errorMessage.reset();
    // Disables the button and starts its spinner right away, without rebuilding the form.
    refreshValidation();
    QPointer<SyncSettingsSection> self(this);
    const QString password = m_password;
    const QString email = m_userEmail;
    TaskHandle::start([self, action, password, email, setup](CancellationToken) -> QCoro::Task<void> {
        // Two results are kept apart: failure holds the technical text for the log and marks that
        // something went wrong, while sentence is the translation key for the user.
        std::optional<QString> failure;
        // What the user reads: a wrong password, a service out of reach, or
        // any other failure of this step; the technical cause is logged only.
        const char* sentence = setup ? "sync.error.setupFailed" : "sync.error.unlockFailed";
        // Every exception has to end here. One that escaped would skip the code below and leave
        // m_isProcessing set, with the button loading and disabled. The specific types come before
        // std::exception, which would otherwise catch any of them derived from it.
        try {
            // Calling an empty std::function would throw as well; throwing here gives the log a
            // clear text, and the user reads the general sentence for the step.
            if (!action)
                throw std::runtime_error("sync engine not available");
            co_await action(password, email);
        } catch (const SyncWrongPasswordError& error) {
            sentence = "sync.wrongPassword";
            failure = QString::fromUtf8(error.what());
        } catch (const SyncAPIError& error) {
            // Only a network failure changes the sentence; other kinds keep the set-up or unlock
            // sentence chosen above.
            if (error.kind() == SyncAPIErrorKind::networkError)
                sentence = "sync.error.network";
            failure = error.diagnostic();
        } catch (const AuthTransportError& error) {
            sentence = "sync.error.network";
            failure = error.localizedDescription();
        } catch (const std::exception& error) {
            failure = QString::fromUtf8(error.what());
        } catch (...) {
            failure = QStringLiteral("unknown failure");
        }
        if (failure) {
            // The kind of failure only: the text never holds the password.
            logError(QStringLiteral("Sync %1 failed: %2")
                         .arg(setup ? QStringLiteral("set-up") : QStringLiteral("unlock"), *failure),
                kCategory);
        }
        // The section may have been destroyed during the wait. Up to here the task has used only
        // its own copies, and from here on it needs the widget.
        if (!self)
            co_return;
        // Lowered before rebuild(), whose refreshValidation() would otherwise show the new form's
        // button as still loading.
        self->m_isProcessing = false;
        if (failure) {
            self->m_errorMessage = t(sentence);
        } else {
            // Passwords are dropped once they have been accepted, so a form shown later starts
            // empty. After a failure they stay, to be corrected rather than typed again.
            self->m_password.clear();
            self->m_confirmation.clear();
        }
        // Called directly and not through followEngine(), which returns early when the same form
        // is still wanted; the error line would then never appear.
        self->rebuild();
        // Comes last, so that listeners find the new view in place.
        emit self->processingFinished();
    });
}

// Needs an engine; rebuild() calls it only when wantedView() has found one. The view is a snapshot
// of the engine's state, and the next engine signal replaces it.
QWidget* SyncSettingsSection::syncedView()
{
    SyncManagerProtocol* engine = manager();
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    // Read once, so that the icon, the label and the button agree with each other.
    const bool syncing = engine->isSyncing();
    const int unsynced = engine->unsyncedCount();

    QWidget* icon;
    // A running sync takes precedence over the unsynced count: with 3 records waiting the spinner
    // shows during the sync, and the orange symbol only if some remain afterwards.
    if (syncing)
        icon = DSButton::spinner();
    else if (unsynced > 0)
        icon = new DSSymbol(QStringLiteral("arrow.triangle.2.circlepath.circle.fill"), 16, orange, QSize(20, 20));
    else
        icon = new DSSymbol(QStringLiteral("checkmark.circle.fill"), 16, green, QSize(20, 20));
    // While syncing, the label is the button's own text with an ellipsis (U+2026) added.
    auto* label = syncing
        ? new DSText(
            t("sync.syncNow") + QChar(0x2026), DSFont::inter(15, DSFont::Weight::medium), DSColor::textSecondary)
        : new DSText(t("sync.connected"), DSFont::inter(15, DSFont::Weight::medium), DSColor::textPrimary);
    auto* syncNow = new DSButton(t("sync.syncNow"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::sm);
    syncNow->setObjectName(QStringLiteral("sync.syncNow"));
    // Disabled during a sync; isSyncingChanged leads to a rebuild, which enables it again.
    syncNow->setEnabled(!syncing);
    QPointer<SyncManagerProtocol> weakEngine = engine;
    connect(syncNow, &QAbstractButton::clicked, this, [weakEngine] {
        TaskHandle::start([weakEngine](CancellationToken) -> QCoro::Task<void> {
            if (weakEngine)
                co_await weakEngine->performSync();
        });
    });
    auto* status = hbox({icon, label}, 8);
    static_cast<QHBoxLayout*>(status->layout())->addStretch(1);
    status->layout()->addWidget(syncNow);
    column->addWidget(status);

    if (const auto last = engine->lastSyncDate()) {
        // Shown in local time and in the format of the interface language, which can differ from
        // the system's.
        const QString when = interfaceLocale().toString(last->toLocalTime(), QLocale::ShortFormat);
        column->addWidget(hbox({new DSSymbol(QStringLiteral("clock"), 11, DSColor::textTertiary, QSize(12, 12)),
                                   new DSText(t("sync.lastSync") + QStringLiteral(": ") + when, DSFont::caption(),
                                       DSColor::textSecondary)},
            4, false, true));
    }
    if (unsynced > 0) {
        column->addWidget(hbox({new DSSymbol(QStringLiteral("exclamationmark.circle"), 11, orange, QSize(12, 12)),
                                   new DSText(countedText(QStringLiteral("sync.recordsNotSynced"), unsynced),
                                       DSFont::caption(), orange)},
            4, false, true));
    }
    column->addWidget(new DSDivider);

    // The function itself may be absent, and it may give nothing; in both cases the password row
    // is left out.
    const auto password = m_services.storedPassword ? m_services.storedPassword() : std::nullopt;
    if (password) {
        auto* texts = new QWidget;
        auto* textColumn = new QVBoxLayout(texts);
        textColumn->setContentsMargins(0, 0, 0, 0);
        textColumn->setSpacing(4);
        textColumn->addWidget(new DSText(t("sync.password"), DSFont::caption(), DSColor::textSecondary));
        textColumn->addWidget(m_showPassword ? new DSText(*password, DSFont::monoSmall(), DSColor::textPrimary)
                                             : new DSText(hiddenPassword, DSFont::body(), DSColor::textPrimary));
        auto* show = new DSButton(m_showPassword ? t("sync.hide") : t("sync.show"), std::nullopt,
            DSButtonVariant::secondary, DSButtonSize::sm);
        show->setObjectName(QStringLiteral("sync.showPassword"));
        connect(show, &QAbstractButton::clicked, this, &SyncSettingsSection::toggleShowPassword);
        auto* copy
            = new DSButton(QString(), QStringLiteral("doc.on.doc"), DSButtonVariant::secondary, DSButtonSize::sm);
        copy->setObjectName(QStringLiteral("sync.copyPassword"));
        copy->setToolTip(t("sync.copyClipboardClears"));
        connect(copy, &QAbstractButton::clicked, this, &SyncSettingsSection::copyPassword);
        auto* row = hbox({new DSSymbol(QStringLiteral("key"), 14, DSColor::textSecondary, QSize(20, 20)), texts}, 8);
        static_cast<QHBoxLayout*>(row->layout())->addStretch(1);
        row->layout()->addWidget(show);
        row->layout()->addWidget(copy);
        column->addWidget(row);
        column->addWidget(new DSText(t("sync.usePasswordOnOtherDevices"), DSFont::badge(), DSColor::textTertiary));
    }
    return view;
}

// The flag is a member, so a password on show stays visible when an engine signal rebuilds the
// view.
void SyncSettingsSection::toggleShowPassword()
{
    m_showPassword = !m_showPassword;
    if (m_showPassword) {
        // Shows the password for a limited time only. Passing this ties the timer to the section,
        // unlike the one in copyPassword(). If the user has hidden the password by then, the
        // callback has nothing to do.
        Clock::shared().schedule(std::chrono::seconds(showPasswordSeconds), this, [this] {
            if (!m_showPassword)
                return;
            m_showPassword = false;
            rebuild();
        });
    }
    rebuild();
}

void SyncSettingsSection::copyPassword()
{
    // Asked for again at the click instead of being kept in the button, so what is copied is the
    // password stored now.
    const auto password = m_services.storedPassword ? m_services.storedPassword() : std::nullopt;
    if (!password)
        return;
    auto* data = new QMimeData;
    data->setText(*password);
    // Clipboard managers that honour this hint keep the text out of their history.
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    // The clipboard takes ownership of data, so it is not deleted here.
    QGuiApplication::clipboard()->setMimeData(data);
    const QString copied = *password;
    // Not tied to the window: the clear happens even after it closed. Only the
    // password itself is cleared, never something the user copied since.
    Clock::shared().schedule(std::chrono::seconds(clipboardClearSeconds), nullptr, [copied] {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard && clipboard->text() == copied)
            clipboard->clear();
    });
}

// The engine's message is shown as it comes, under a translated heading.
QWidget* SyncSettingsSection::errorView(const QString& message)
{
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(
        hbox({new DSSymbol(QStringLiteral("exclamationmark.triangle.fill"), 14, orange, QSize(16, 16)),
                 new DSText(t("common.error"), DSFont::inter(15, DSFont::Weight::medium), DSColor::textPrimary)},
            8, false, true));
    column->addWidget(caption(message, DSColor::textSecondary));
    auto* retry = new DSButton(t("common.retry"), std::nullopt, DSButtonVariant::secondary, DSButtonSize::sm);
    QPointer<SyncManagerProtocol> engine = manager();
    const QString email = m_userEmail;
    // Repeats the activation of the first showEvent(), which m_activated would not let run again.
    // Nothing is rebuilt here: the engine's status signals bring the next view.
    connect(retry, &QAbstractButton::clicked, this, [engine, email] {
        TaskHandle::start([engine, email](CancellationToken) -> QCoro::Task<void> {
            if (engine)
                co_await engine->activate(email, false);
        });
    });
    column->addWidget(hbox({retry}, 0, true));
    return view;
}
