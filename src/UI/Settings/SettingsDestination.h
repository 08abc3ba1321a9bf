#pragma once

// The settings pages and sections a caller can open directly; no destination (an
// empty optional) stands for the main settings page.
enum class SettingsDestination { appearance, privacy, usage, about, voiceCommands, feedback, sync };
