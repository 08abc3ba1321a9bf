/*
 * Turns a queued row query into daily points on the worker's own connection and hands them to the
 * receiver. A missing connection and a failed read both arrive as no points, so the caller needs
 * one check.
 */
#include "Features/Usage/UsageSeriesReader.h"

#include "Data/Persistence/PersistenceError.h"

UsageSeriesReader::UsageSeriesReader(QString storePath, QObject* parent)
    : StoreReadWorker(std::move(storePath), QStringLiteral("usage-reader"), false, parent)
{
}

void UsageSeriesReader::read(ModelContext::RowsQuery query, UsageData::DayWindow window, QDate today, Ticket ticket,
                             QObject* receiver, Answer answer)
{
    queue(std::move(ticket), receiver,
          [query = std::move(query), window, today, answer = std::move(answer)](
              QSqlDatabase* connection) -> std::function<void()> {
              std::optional<std::vector<DailyPoint>> points;
              if (connection) {
                  try {
                      points = UsageData::dailySeriesFromRows(ModelContext::fetchRowsOn(*connection, query), window,
                                                              today);
                  } catch (const PersistenceError&) {
                      points.reset();
                  }
              }
              // The answer is called only inside the returned function, which keeps it off the
              // reading step; mutable lets the points be moved out instead of copied.
              return [answer, points = std::move(points)]() mutable { answer(std::move(points)); };
          });
}
