#pragma once

#include "Platform/Accessibility/AccessibilityFocus.h"

// A focused element that a test sets; none until it does.
class InMemoryAccessibilityFocus : public AccessibilityFocus {
public:
    QCoro::Task<std::optional<AccessibleElement>> focusedElement(qint64 processId) override
    {
        ++queryCount;
        lastProcessId = processId;
        co_return element;
    }

    std::optional<AccessibleElement> element;
    int queryCount = 0;
    qint64 lastProcessId = -1;
};
