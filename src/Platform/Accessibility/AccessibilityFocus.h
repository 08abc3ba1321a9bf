#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QtGlobal>

#include <optional>

// The element that has the keyboard focus on the desktop, as its application
// describes it on the accessibility bus (AT-SPI), and a way to ask for it (the
// bus in the application, an in-memory twin in tests). Main thread only.
struct AccessibleElement {
    // Role numbers of the bus (AtspiRole) that the callers look at.
    enum Role : quint32 {
        roleInvalid = 0,
        roleCheckBox = 7,
        roleCheckMenuItem = 8,
        roleComboBox = 11,
        roleIcon = 26,
        roleImage = 27,
        roleLabel = 29,
        roleList = 31,
        roleMenu = 33,
        roleMenuBar = 34,
        roleMenuItem = 35,
        rolePageTabList = 38,
        rolePasswordText = 40,
        rolePopupMenu = 41,
        rolePushButton = 43,
        roleRadioButton = 44,
        roleRadioMenuItem = 45,
        roleScrollPane = 49,
        roleSlider = 51,
        roleSplitPane = 53,
        roleTable = 55,
        roleTerminal = 60,
        roleText = 61,
        roleToggleButton = 62,
        roleToolBar = 63,
        roleTree = 65,
        roleTreeTable = 66,
        roleEditbar = 77,
        roleEntry = 79,
        roleDocumentText = 94,
        roleListBox = 98,
        roleStatic = 116,
        rolePushButtonMenu = 129,
    };

    quint32 role = roleInvalid;
    QString roleName;             // as the bus names it ("push button", "entry", …)
    bool editable = false;        // the EDITABLE state: its value can be changed
    bool hasText = false;         // offers the Text interface: it reports its characters
    bool hasEditableText = false; // offers the EditableText interface
};

// What a question about the focus found.
struct FocusAnswer {
    // The focused element, when it could be told in time.
    std::optional<AccessibleElement> element;
    // Whether the process asked about serves its elements on the
    // accessibility bus (its registry lists it, or it has a connection
    // there), whether or not it told what has its focus in time. Also set
    // when that could not be told of a bus that is there.
    bool onTheBus = false;
    // Set when the process was not seen on a bus that has just started: its
    // applications may still be on their way there, and the next question
    // about it waits for them once more.
    bool mayRegisterLater = false;
};

class AccessibilityFocus {
public:
    virtual ~AccessibilityFocus() = default;

    // The focused element in the active window of the process (any process
    // with an active window when processId is 0), and whether that process
    // is on the bus. Ends within a bound whatever the bus does, and the main
    // thread goes on with its events meanwhile.
    virtual QCoro::Task<FocusAnswer> focusAnswer(qint64 processId) = 0;

    // The focused element alone, or none when it cannot be told.
    QCoro::Task<std::optional<AccessibleElement>> focusedElement(qint64 processId)
    {
        const FocusAnswer answer = co_await focusAnswer(processId);
        co_return answer.element;
    }
};
