/*
 * Keeps the engine pointer in one function-local QPointer, so shared() turns null by itself once
 * the installed object is destroyed, and spells record ids.
 */
#include "Services/Sync/SyncManagerProtocol.h"

#include <QPointer>
#include <QUuid>

namespace {
QPointer<SyncManagerProtocol>& sharedManager() {
    static QPointer<SyncManagerProtocol> manager;
    return manager;
}
}  // namespace

SyncManagerProtocol* SyncManagerProtocol::shared() { return sharedManager().data(); }

void SyncManagerProtocol::setShared(SyncManagerProtocol* manager) { sharedManager() = manager; }

QString SyncManagerProtocol::itemIdentifier(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}
