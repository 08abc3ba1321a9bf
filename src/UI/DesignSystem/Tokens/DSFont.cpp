/*
 * Builds the shared fonts of the interface from three makers: one for the custom family and two
 * that start from the desktop's own fonts. Each maker rounds the size to whole pixels and maps the
 * named weight through numericWeight(). Two macros then stamp out the style functions, which
 * either keep one font in a function-local static or hand on another style's font. Because of
 * those statics, a style is fixed at its first read, so that read must come after the family is
 * registered and the application object exists.
 */
#include "UI/DesignSystem/Tokens/DSFont.h"

#include <QFontDatabase>

namespace DSFont {

int numericWeight(Weight weight)
{
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added weight. The return after the switch covers values outside the enum.
    switch (weight) {
    case Weight::light: return QFont::Light;
    case Weight::regular: return QFont::Normal;
    case Weight::medium: return QFont::Medium;
    case Weight::semibold: return QFont::DemiBold;
    case Weight::bold: return QFont::Bold;
    }
    return QFont::Normal;
}

QFont inter(qreal size, std::optional<Weight> weight)
{
    QFont font(interFamily);
    // setPixelSize() takes an int, so fractions are lost: 12.6 becomes 13. A size below 0.5 would
    // round to 0, which Qt refuses.
    font.setPixelSize(qRound(size));
    // Without a weight the font's weight is left unset, which differs from asking for regular;
    // sectionIcon and rowIcon rely on this.
    if (weight)
        font.setWeight(QFont::Weight(numericWeight(*weight)));
    return font;
}

QFont monospaced(qreal size, Weight weight)
{
    // Starts from the desktop's font so that its family is kept; only size and weight are
    // replaced.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(qRound(size));
    font.setWeight(QFont::Weight(numericWeight(weight)));
    return font;
}

QFont system(qreal size, Weight weight)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(qRound(size));
    font.setWeight(QFont::Weight(numericWeight(weight)));
    return font;
}

// The static is initialised once, even with several threads, and callers may keep the reference
// for the life of the program.
#define DS_INTER_STYLE(name, size, weight)                                                                             \
    const QFont& name()                                                                                                \
    {                                                                                                                  \
        static const QFont font = inter(size, weight);                                                                 \
        return font;                                                                                                   \
    }
// Creates no second font, so a change to the source style changes this one too.
#define DS_SAME_STYLE(name, source)                                                                                    \
    const QFont& name()                                                                                                \
    {                                                                                                                  \
        return source();                                                                                               \
    }

DS_INTER_STYLE(displayLarge, 32, Weight::bold)
DS_INTER_STYLE(displayMedium, 26, Weight::semibold)
DS_INTER_STYLE(headingLarge, 20, Weight::semibold)
DS_INTER_STYLE(headingMedium, 17, Weight::semibold)
DS_INTER_STYLE(headingSmall, 15, Weight::semibold)
DS_INTER_STYLE(bodyLarge, 15, Weight::regular)
DS_INTER_STYLE(bodyMedium, 14, Weight::regular)
DS_INTER_STYLE(bodySmall, 13, Weight::regular)
DS_INTER_STYLE(labelLarge, 14, Weight::medium)
DS_INTER_STYLE(labelMedium, 13, Weight::medium)
DS_INTER_STYLE(labelSmall, 12, Weight::medium)
DS_INTER_STYLE(caption, 12, Weight::regular)
DS_INTER_STYLE(captionStrong, 12, Weight::medium)
DS_SAME_STYLE(pageTitle, displayMedium)
DS_INTER_STYLE(detailTitle, 22, Weight::bold)
DS_SAME_STYLE(pageSubtitle, bodyLarge)
DS_SAME_STYLE(settingsTitle, headingLarge)
DS_SAME_STYLE(settingsSubtitle, bodyMedium)
DS_INTER_STYLE(sidebarBrand, 14, Weight::bold)
DS_INTER_STYLE(sidebarItem, 14, Weight::medium)
DS_INTER_STYLE(sidebarTag, 13, Weight::regular)
DS_INTER_STYLE(sidebarCount, 12, Weight::medium)
DS_INTER_STYLE(sidebarHeader, 12, Weight::semibold)
DS_INTER_STYLE(sectionTitle, 14, Weight::semibold)
DS_INTER_STYLE(sectionIcon, 15, std::nullopt)
DS_INTER_STYLE(rowTitle, 15, Weight::medium)
DS_SAME_STYLE(rowSubtitle, bodyMedium)
DS_INTER_STYLE(rowIcon, 16, std::nullopt)
DS_SAME_STYLE(body, bodyLarge)
DS_INTER_STYLE(buttonLabel, 14, Weight::semibold)
DS_INTER_STYLE(badge, 11, Weight::semibold)
DS_INTER_STYLE(accountName, 14, Weight::medium)
DS_SAME_STYLE(accountMeta, caption)
DS_INTER_STYLE(keyCap, 14, Weight::medium)
DS_INTER_STYLE(keyCapSeparator, 14, Weight::medium)
DS_SAME_STYLE(featureTitle, displayLarge)
DS_INTER_STYLE(featureSubtitle, 16, Weight::medium)

const QFont& mono()
{
    // The desktop's fixed font is read once here; a later change of that desktop setting does not
    // reach this style.
    static const QFont font = monospaced(13, Weight::regular);
    return font;
}

const QFont& monoSmall()
{
    static const QFont font = monospaced(11, Weight::medium);
    return font;
}

} // namespace DSFont
