#pragma once

#include "Services/Update/Updater.h"

#include <QObject>

// The application's one contact with software updates: owns the updater,
// publishes whether a check may start now, and starts user-requested checks.
// Created on first use; main thread only.
class UpdateService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    static UpdateService& shared();

    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    Updater& updater() { return *m_updater; }
    void checkForUpdates();

    // For tests: a service over the given updater (owned).
    explicit UpdateService(Updater* updater, QObject* parent = nullptr);

signals:
    void canCheckForUpdatesChanged(bool canCheck);

private:
    Updater* m_updater;
    bool m_canCheckForUpdates = false;
};
