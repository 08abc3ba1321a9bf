#pragma once

#include "Platform/Accessibility/AccessibilityFocus.h"

// A focused element that a test sets; none until it does. The process is
// on the bus when it tells an element or onTheBus is set.
class InMemoryAccessibilityFocus : public AccessibilityFocus {
public:
    QCoro::Task<FocusAnswer> focusAnswer(qint64 processId) override
    {
        ++queryCount;
        lastProcessId = processId;
        co_return FocusAnswer {element, onTheBus || element.has_value(), mayRegisterLater};
    }

    std::optional<AccessibleElement> element;
    bool onTheBus = false;
    bool mayRegisterLater = false;
    int queryCount = 0;
    qint64 lastProcessId = -1;
};
