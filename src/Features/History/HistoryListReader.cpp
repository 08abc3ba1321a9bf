/*
 * Packs a row query, an optional filter and a callback into one job for StoreReadWorker: the outer
 * lambda reads and filters on the worker's connection, and the closure it returns hands the
 * outcome to the callback.
 */
#include "Features/History/HistoryListReader.h"

#include "Data/Persistence/PersistenceError.h"
#include "Services/Logging/LoggingService.h"

HistoryListReader::HistoryListReader(QString storePath, QObject* parent)
    : StoreReadWorker(std::move(storePath), QStringLiteral("history-reader"), true, parent)
{
}

void HistoryListReader::read(
    ModelContext::RowsQuery query, RowFilter keep, Ticket ticket, QObject* receiver, Answer answer)
{
    queue(std::move(ticket), receiver,
        [query = std::move(query), keep = std::move(keep), answer = std::move(answer)](
            QSqlDatabase* connection) -> std::function<void()> {
            std::optional<std::vector<ModelContext::Row>> rows;
            if (connection) {
                try {
                    auto found = ModelContext::fetchRowsOn(*connection, query);
                    // An empty std::function means that all rows are kept; calling it would throw
                    // std::bad_function_call.
                    if (keep)
                        std::erase_if(found, [&](const ModelContext::Row& row) { return !keep(row); });
                    rows = std::move(found);
                } catch (const PersistenceError& error) {
                    logWarning(QStringLiteral("⚠️ History list could not be read: ") + error.description(),
                        QStringLiteral("History"));
                    rows.reset();
                }
            } else {
                logWarning(QStringLiteral("⚠️ History list could not be read: the store did not open"),
                    QStringLiteral("History"));
            }
            // A failed read arrives as nullopt, a read that found nothing as an empty vector. The
            // rows are moved out, so the closure can deliver them only once.
            return [answer, rows = std::move(rows)]() mutable { answer(std::move(rows)); };
        });
}
