#pragma once

class HistoryStore;
class ModelContext;
class QWidget;

// The main window's content as the running application shows it: the history
// with the record page laid over it, the settings sheet and the voice-commands
// section, each built by its own window.
QWidget* makeMainWindowContent(HistoryStore& history, ModelContext& context, QWidget* parent);
