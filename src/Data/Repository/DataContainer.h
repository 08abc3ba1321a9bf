#pragma once

#include "Data/Persistence/EntitySchema.h"
#include "Data/Persistence/ModelContainer.h"

#include <QCoreApplication>
#include <QStringList>

#include <memory>

class ModelContext;

// The application's store: where "murmelo.store" lives (~/.local/share/Murmelo), its
// schema (history records, settings records, tags), the one-time takeover of a legacy
// "default.store", and the sample data of demonstration runs.
namespace DataContainer {

// ~/.local/share/Murmelo and the store file inside it.
QString storeDirectory();
QString storeURL();
const Schema& schema();
ModelConfiguration modelConfiguration();

// Ensures the store folder (mode 0700), takes over a legacy store once, and opens the
// store. Throws PersistenceError when the folder cannot be created or the store cannot
// be opened. Each call opens a new container over the same file.
std::shared_ptr<ModelContainer> create();
// The same below another data folder (the place of "default.store" and of "Murmelo").
std::shared_ptr<ModelContainer> create(const QString& applicationSupportDirectory);

// True when one of the arguments is exactly "--seed-data".
bool shouldSeedTestData(const QStringList& arguments = QCoreApplication::arguments());
// Inserts the seven sample records into context and saves, unless the arguments lack
// "--seed-data" or the store already holds a sample (source device "MacMini-E2E").
// currentUserId is the signed-in user's identifier, or empty.
void seedTestDataIfNeeded(ModelContext& context, const QString& currentUserId,
                          const QStringList& arguments = QCoreApplication::arguments());

} // namespace DataContainer
