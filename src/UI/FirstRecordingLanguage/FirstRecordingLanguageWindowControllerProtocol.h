#pragma once

// The first-recording language picker as the application delegate uses it.
class FirstRecordingLanguageWindowControllerProtocol {
public:
    virtual ~FirstRecordingLanguageWindowControllerProtocol() = default;
    // Shows the picker window (building it on first use).
    virtual void present() = 0;
};
