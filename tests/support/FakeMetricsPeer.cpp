#include "support/FakeMetricsPeer.h"

#include "support/FakeService.h"

#include <QJsonArray>
#include <QUuid>

QJsonObject FakeMetricsPeer::record(const QString& createdAt, qint64 durationMs, qint64 wordCount)
{
    return QJsonObject {
        {QStringLiteral("id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("user_id"), QStringLiteral("user-1")},
        {QStringLiteral("session_id"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("duration_ms"), durationMs},
        {QStringLiteral("word_count"), wordCount},
        {QStringLiteral("language"), QStringLiteral("en")},
        {QStringLiteral("created_at"), createdAt},
    };
}

FakeMetricsPeer::FakeMetricsPeer(FakeService& service, QObject* parent)
    : QObject(parent)
    , stats {
          {QStringLiteral("total_sessions"), 0},
          {QStringLiteral("total_duration_ms"), 0},
          {QStringLiteral("total_words"), 0},
          {QStringLiteral("this_week_sessions"), 0},
          {QStringLiteral("this_week_duration_ms"), 0},
          {QStringLiteral("this_week_words"), 0},
          {QStringLiteral("average_words_per_session"), 0.0},
          {QStringLiteral("average_duration_ms"), 0.0},
      }
{
    service.route("GET", statsPath, [this](const FakeRequest&) { return FakeAnswer::json(200, stats); });
    service.route("GET", listPath, [this](const FakeRequest& request) {
        bool pageOk = false;
        bool limitOk = false;
        const qint64 page = request.queryValue(QStringLiteral("page")).toLongLong(&pageOk);
        const qint64 limit = request.queryValue(QStringLiteral("limit")).toLongLong(&limitOk);
        if (!pageOk || !limitOk || page < 1 || limit < 1)
            return FakeAnswer::json(422, QJsonObject {{QStringLiteral("detail"), QStringLiteral("invalid paging")}});
        const qint64 total = records.size();
        QJsonArray items;
        for (qint64 i = (page - 1) * limit; i < std::min(total, page * limit); ++i)
            items.append(records.at(i));
        return FakeAnswer::json(200,
            QJsonObject {
                {QStringLiteral("items"), items},
                {QStringLiteral("total"), total},
                {QStringLiteral("page"), page},
                {QStringLiteral("limit"), limit},
                {QStringLiteral("pages"), (total + limit - 1) / limit},
            });
    });
}
