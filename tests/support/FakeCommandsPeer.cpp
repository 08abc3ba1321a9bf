/*
 * Keeps voice-command presets in memory and serves listing, creation, replacement, toggling and
 * deletion, plus two endpoints that process a text with a prompt. The preset handlers work on the
 * same list, so a change made by one request shows in the next listing. They capture the peer, so
 * it has to live as long as the service answers these routes.
 */
#include "support/FakeCommandsPeer.h"

#include "support/FakeService.h"

#include <QJsonArray>

namespace {

FakeAnswer notFound()
{
    return FakeAnswer::json(404, QJsonObject {{QStringLiteral("detail"), QStringLiteral("Preset not found")}});
}

// The detail is a list with one problem, located by "body" and the field; the callers pass the
// whole request body as input.
FakeAnswer validationError(const QString& field, const QJsonValue& input)
{
    const QJsonObject problem {
        {QStringLiteral("type"), QStringLiteral("value_error")},
        {QStringLiteral("loc"), QJsonArray {QStringLiteral("body"), field}},
        {QStringLiteral("msg"), QStringLiteral("Field required")},
        {QStringLiteral("input"), input},
    };
    return FakeAnswer::json(422, QJsonObject {{QStringLiteral("detail"), QJsonArray {problem}}});
}

} // namespace

QJsonObject FakeCommandsPeer::preset(
    const QString& id, const QString& triggerPhrase, bool isActive, const QString& prompt)
{
    return QJsonObject {
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), QString(QStringLiteral("Preset ") + id)},
        {QStringLiteral("trigger_phrase"), triggerPhrase},
        {QStringLiteral("prompt"), prompt},
        {QStringLiteral("model_preference"), QStringLiteral("default")},
        {QStringLiteral("is_active"), isActive},
        {QStringLiteral("is_system"), false},
        {QStringLiteral("sort_order"), qint64(0)},
    };
}

FakeCommandsPeer::FakeCommandsPeer(FakeService& service, QObject* parent)
    : QObject(parent)
{
    service.route("GET", presetsPath, [this](const FakeRequest&) {
        QJsonArray list;
        for (const QJsonObject& held : presets)
            list.append(held);
        return FakeAnswer::json(200, QJsonDocument(list));
    });
    service.route("POST", presetsPath, [this](const FakeRequest& request) {
        const QJsonObject body = request.json().object();
        if (body.value(QStringLiteral("trigger_phrase")).toString().isEmpty())
            return validationError(QStringLiteral("trigger_phrase"), body);
        QJsonObject created
            = preset(QStringLiteral("p-%1").arg(m_nextId++), body.value(QStringLiteral("trigger_phrase")).toString(),
                true, body.value(QStringLiteral("prompt")).toString());
        // Inserting an undefined value removes the key, so a name or model_preference missing from
        // the body is missing from the created preset too, instead of keeping the default from
        // preset().
        created.insert(QStringLiteral("name"), body.value(QStringLiteral("name")));
        created.insert(QStringLiteral("model_preference"), body.value(QStringLiteral("model_preference")));
        // Read before the append: with two presets held, the new one gets 2.
        created.insert(QStringLiteral("sort_order"), qint64(presets.size()));
        presets.append(created);
        return FakeAnswer::json(201, created);
    });
    // Finds a preset by the end of the path: with the suffix "/toggle", presetsPath +
    // "/p-3/toggle" gives the id "p-3". A path without the suffix or an unknown id gives -1, which
    // the handlers turn into 404.
    const auto find = [this](const QString& path, const QString& suffix) -> qsizetype {
        QString id = path.mid(presetsPath.size() + 1);
        if (!suffix.isEmpty()) {
            if (!id.endsWith(suffix))
                return -1;
            id.chop(suffix.size());
        }
        for (qsizetype i = 0; i < presets.size(); ++i) {
            if (presets.at(i).value(QStringLiteral("id")).toString() == id)
                return i;
        }
        return -1;
    };
    service.routePrefix("PUT", presetsPath + QLatin1Char('/'), [this, find](const FakeRequest& request) {
        const qsizetype index = find(request.path, {});
        if (index < 0)
            return notFound();
        const QJsonObject body = request.json().object();
        if (body.value(QStringLiteral("trigger_phrase")).toString().isEmpty())
            return validationError(QStringLiteral("trigger_phrase"), body);
        // Changes the held preset in place. Only the four keys below come from the body, so id,
        // is_active, is_system and sort_order survive, while one of the four absent from the body
        // is removed.
        QJsonObject& held = presets[index];
        for (const QString& key : {QStringLiteral("name"), QStringLiteral("trigger_phrase"), QStringLiteral("prompt"),
                 QStringLiteral("model_preference")})
            held.insert(key, body.value(key));
        return FakeAnswer::json(200, held);
    });
    service.routePrefix("PATCH", presetsPath + QLatin1Char('/'), [this, find](const FakeRequest& request) {
        const qsizetype index = find(request.path, QStringLiteral("/toggle"));
        if (index < 0)
            return notFound();
        QJsonObject& held = presets[index];
        // The new state comes from the held one, not from the body; a preset without is_active
        // counts as inactive and becomes active.
        held.insert(QStringLiteral("is_active"), !held.value(QStringLiteral("is_active")).toBool());
        return FakeAnswer::json(200, held);
    });
    service.routePrefix("DELETE", presetsPath + QLatin1Char('/'), [this, find](const FakeRequest& request) {
        const qsizetype index = find(request.path, {});
        if (index < 0)
            return notFound();
        presets.removeAt(index);
        return FakeAnswer::text(204, {});
    });
    // The prompt must hold more than spaces but does not shape the result: "hello" comes back as
    // "HELLO" with 5 input and 5 output tokens, both the length of the text. An empty text is
    // accepted.
    const auto process = [](const FakeRequest& request) {
        const QJsonObject body = request.json().object();
        const QString text = body.value(QStringLiteral("text")).toString();
        if (body.value(QStringLiteral("prompt")).toString().trimmed().isEmpty())
            return validationError(QStringLiteral("prompt"), body);
        return FakeAnswer::json(200,
            QJsonObject {
                {QStringLiteral("processed_text"), text.toUpper()},
                {QStringLiteral("model_used"), body.value(QStringLiteral("model_preference")).toString()},
                {QStringLiteral("input_tokens"), qint64(text.size())},
                {QStringLiteral("output_tokens"), qint64(text.size())},
            });
    };
    service.route("POST", testPath, process);
    service.route("POST", processPath, process);
}
