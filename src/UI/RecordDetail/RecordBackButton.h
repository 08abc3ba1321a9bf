#pragma once

class ChipButton;
class QWidget;

// The way from a record's page back to the history list: the chevron and
// "Back" on an outlined capsule, with the tooltip that says where it leads.
// Every page that stands for a record builds its Back here (object name
// "backButton"); the owner connects clicked().
ChipButton* makeRecordBackButton(QWidget* parent);
