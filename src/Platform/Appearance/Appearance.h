#pragma once

#include <QList>
#include <QObject>
#include <QPalette>

#include <optional>

// Named appearances a colour can be drawn in.
enum class AppearanceName { aqua, darkAqua, vibrantLight, vibrantDark };

// Light/dark resolution for the application. The effective appearance is the
// one the application was set to (the colour-scheme setting), or else the
// desktop's: a dark window colour in the desktop's palette means dark.
//
// The desktop's palette is kept apart from the application's own (set through
// setApplicationPalette()), and follows the desktop while the program runs:
// - a platform theme that changes its palette makes Qt send ThemeChange; the
//   desktop's palette is then read again (Qt resolves the roles the
//   application leaves unset from it);
// - a platform plugin that sets the application palette itself gives the
//   desktop's palette that way; it is kept, and the application's own palette
//   is put back.
// changed() follows when the resolution moved while nothing is forced.
class Appearance : public QObject {
    Q_OBJECT
public:
    static Appearance& shared();

    explicit Appearance(QObject* parent = nullptr);

    // The appearance colours are drawn in now.
    AppearanceName current() const;

    // Forces an appearance for the whole application; nullopt follows the desktop.
    void setApplicationAppearance(std::optional<AppearanceName> appearance);
    std::optional<AppearanceName> applicationAppearance() const { return m_forced; }

    // The first of candidates that appearance matches: a dark appearance
    // matches the dark names, a light one the light names.
    static std::optional<AppearanceName> bestMatch(AppearanceName appearance, const QList<AppearanceName>& candidates);
    static bool isDark(AppearanceName appearance);

    // Sets the application palette to the application's own colours; unlike a
    // palette from the desktop, it does not move the light/dark resolution.
    void setApplicationPalette(const QPalette& palette);

    // The desktop's palette as last seen (the application palette while the
    // application has none of its own).
    QPalette desktopPalette() const;

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool desktopIsDark() const;
    // Once per turn of the event loop, however many windows the change reached.
    void scheduleDesktopRead();
    void readDesktopPalette();
    void takeDesktopPalette(const QPalette& palette);
    void setPaletteQuietly(const QPalette& palette);

    std::optional<AppearanceName> m_forced;
    std::optional<QPalette> m_desktopPalette; // kept once the application has its own
    std::optional<QPalette> m_ownPalette; // what setApplicationPalette() was given last
    bool m_settingPalette = false;
    bool m_readScheduled = false;
};
