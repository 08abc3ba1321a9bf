// The test X server is there and offers what global keys and synthetic input
// need: XInput2 2.x and XTest.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

TEST(X11Smoke, DisplayHasXInput2AndXTest)
{
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);

    int opcode = 0, event = 0, error = 0;
    EXPECT_TRUE(XQueryExtension(display, "XInputExtension", &opcode, &event, &error));
    int major = 2, minor = 2;
    EXPECT_EQ(XIQueryVersion(display, &major, &minor), Success);
    EXPECT_EQ(major, 2);

    int testEvent = 0, testError = 0, testMajor = 0, testMinor = 0;
    EXPECT_TRUE(XTestQueryExtension(display, &testEvent, &testError, &testMajor, &testMinor));
    XCloseDisplay(display);
}
