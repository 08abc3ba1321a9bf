#pragma once

#include <QString>

#include <functional>
#include <optional>

// Tells settings and other per-user stores who is signed in. The
// authentication service installs the real answer; until then nobody is.
class CurrentUserProvider {
public:
    virtual ~CurrentUserProvider() = default;
    // The signed-in user's identifier (anonymous device users have one too),
    // or nullopt when nobody is signed in.
    virtual std::optional<QString> currentUserId() const = 0;
};

// A provider backed by a function (handy for tests and for wiring).
class FunctionCurrentUserProvider : public CurrentUserProvider {
public:
    explicit FunctionCurrentUserProvider(std::function<std::optional<QString>()> fn) : m_fn(std::move(fn)) {}
    std::optional<QString> currentUserId() const override { return m_fn ? m_fn() : std::nullopt; }

private:
    std::function<std::optional<QString>()> m_fn;
};
