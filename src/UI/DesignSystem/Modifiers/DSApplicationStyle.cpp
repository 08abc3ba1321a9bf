/*
 * Builds the application palette from the design system's colours and keeps it up to date. install
 * runs the setup once and connects two signals, one from the appearance and one from the stored
 * settings, to apply, which builds the whole palette again for the appearance current at that
 * moment. No palette is kept here between calls.
 */
#include "UI/DesignSystem/Modifiers/DSApplicationStyle.h"

#include "Core/UserDefaults.h"
#include "UI/DesignSystem/Modifiers/DSKeyboardFocus.h"
#include "UI/DesignSystem/Tokens/DSColor.h"
#include "UI/Theme/ThemeManager.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>

namespace DSApplicationStyle {

// Colours are resolved for the appearance passed in, not the current one, so a palette can be
// built for either without switching the application.
QPalette palette(AppearanceName appearance)
{
    const auto c = [appearance](const AdaptiveColor& color) { return color.resolve(appearance); };
    QPalette p;
    // Each role is set for all three groups, since a role left out would keep the default
    // palette's colour there.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor text = disabled ? c(DSColor::textTertiary()) : c(DSColor::textPrimary());
        p.setColor(group, QPalette::Window, c(DSColor::canvas()));
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, c(DSColor::surface()));
        p.setColor(group, QPalette::AlternateBase, c(DSColor::surfaceInset()));
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, c(DSColor::textTertiary()));
        p.setColor(group, QPalette::Button, c(DSColor::surfaceElevated()));
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, c(DSColor::Semantic::error()));
        p.setColor(group, QPalette::ToolTipBase, c(DSColor::surfaceElevated()));
        p.setColor(group, QPalette::ToolTipText, c(DSColor::textPrimary()));
        // A disabled selection loses the accent: it gets the inset surface as its fill and the
        // tertiary label colour as its text, where an enabled one has surface-coloured text on the
        // accent.
        p.setColor(group, QPalette::Highlight,
            disabled ? c(DSColor::surfaceInset()) : c(DSColor::Accent::base()));
        p.setColor(group, QPalette::HighlightedText, disabled ? text : c(DSColor::surface()));
        p.setColor(group, QPalette::Link, c(DSColor::Accent::text()));
        p.setColor(group, QPalette::LinkVisited, c(DSColor::Accent::text()));
        // The bevel shades Fusion draws frames and buttons with.
        p.setColor(group, QPalette::Light, c(DSColor::surfaceElevated()));
        p.setColor(group, QPalette::Midlight, c(DSColor::surfaceInset()));
        p.setColor(group, QPalette::Mid, c(DSColor::borderStrong()));
        p.setColor(group, QPalette::Dark, c(DSColor::borderStrong()));
        p.setColor(group, QPalette::Shadow, c(DSColor::opacity(DSColor::fixed(Qt::black), 0.3)));
    }
    return p;
}

namespace {

void apply()
{
    Appearance& appearance = Appearance::shared();
    appearance.setApplicationPalette(palette(appearance.current()));
}

} // namespace

void install()
{
    static bool installed = false;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Without a QApplication the flag stays false, so a call made too early does nothing and a
    // later one can still do the setup.
    if (installed || !app)
        return;
    installed = true;
    // Fusion draws from the palette alone, the same on every desktop.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    // Reading the appearance first lets it take the desktop's own palette
    // before the application's replaces it.
    Appearance& appearance = Appearance::shared();
    apply();
    // With app as the context object, both connections end when the application object is
    // destroyed.
    QObject::connect(&appearance, &Appearance::changed, app, &apply);
    QObject::connect(&UserDefaults::standard(), &UserDefaults::changed, app, [](const QString& key) {
        // The signal carries the key of the setting that changed; other keys are passed over, so
        // that unrelated settings do not cause a new palette.
        if (key == ThemeManager::storageKey)
            apply();
    });
    // Controls show where keyboard focus is, and Return presses a focused button.
    DSKeyboardFocus::install();
}

} // namespace DSApplicationStyle
