#pragma once

#include "Async/Clock.h"
#include "Core/UserDefaults.h"

#include <gtest/gtest.h>

// A fresh settings store and a test clock, in force while the test runs.
class WithTestSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        UserDefaults::setStandard(&defaults);
        Clock::setShared(&clock);
    }
    void TearDown() override
    {
        Clock::setShared(nullptr);
        UserDefaults::setStandard(nullptr);
    }

    UserDefaults defaults {QString()};
    TestClock clock;
};
