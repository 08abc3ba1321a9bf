#pragma once

#include <optional>

// The pages and places the settings window can open. `feedback` and `sync`
// are places on the start page (it scrolls to them), never pages. `hotkeys`
// is a page only opened directly: the hold and toggle hotkey rows alone.
enum class SettingsDestination { appearance, privacy, usage, about, voiceCommands, feedback, sync, hotkeys };

namespace SettingsDestinations {
inline bool isPage(SettingsDestination destination)
{
    return destination != SettingsDestination::feedback && destination != SettingsDestination::sync;
}
} // namespace SettingsDestinations
