#pragma once

#include <QList>
#include <QObject>
#include <QPalette>

#include <optional>

// Named appearances a colour can be drawn in.
enum class AppearanceName { aqua, darkAqua, vibrantLight, vibrantDark };

// Light/dark resolution for the application. The effective appearance is the
// one the application was set to (the colour-scheme setting), or else the
// desktop's: a dark window colour in the desktop's palette means dark. The
// desktop's palette is the application palette until the application sets its
// own through setApplicationPalette(); from then on it is the one the desktop
// gave last before that (Qt no longer shows the desktop's changes).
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

signals:
    void changed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool desktopIsDark() const;

    std::optional<AppearanceName> m_forced;
    std::optional<QPalette> m_desktopPalette; // kept once the application has its own
    bool m_settingPalette = false;
};
