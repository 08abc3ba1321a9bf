/*
 * Adapts the concrete hotkey service to the control interface by plain forwarding. The adapter
 * shares ownership of the service, so the service lives at least as long as the control.
 */
#include "App/HandsOffHotkeyControl.h"

#include "Services/Hotkeys/HotkeyService.h"

namespace {
class HotkeyServiceControl final : public HandsOffHotkeyControl {
public:
    explicit HotkeyServiceControl(std::shared_ptr<HotkeyService> service) : m_service(std::move(service)) { }
    void setOnHandsOffModeChanged(std::function<void(bool)> callback) override
    {
        m_service->setOnHandsOffModeChanged(std::move(callback));
    }
    bool isHandsOffMode() const override { return m_service->isHandsOffMode(); }
    void resetToggleState() override { m_service->resetToggleState(); }
    QString displayString() const override { return m_service->config().displayString(); }

private:
    std::shared_ptr<HotkeyService> m_service;
};
} // namespace

std::unique_ptr<HandsOffHotkeyControl> HandsOffHotkeyControl::forService(const std::shared_ptr<HotkeyServiceProtocol>& service)
{
    // The cast yields null for a null service as well as for another implementation of the
    // protocol. Both cases give no control, so the caller has to test the result.
    if (auto concrete = std::dynamic_pointer_cast<HotkeyService>(service))
        return std::make_unique<HotkeyServiceControl>(std::move(concrete));
    return nullptr;
}
