#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

class FakeService;

// The voice-command endpoints of the test peer under /api/v1, over a list of
// presets it keeps: "/commands/presets" GET (the list) and POST (create);
// "/commands/presets/<id>" PUT (update) and DELETE (204), "/toggle" PATCH.
// An unknown id answers 404 {"detail": "Preset not found"}; a body without a
// trigger phrase 422 with a validation "detail" array. "/commands/test" and
// "/commands/process" answer the text upper-cased with token counts, or 422
// (echoing the text, as a validation answer does) when the prompt is empty.
// Tests script other answers with route().
class FakeCommandsPeer : public QObject {
public:
    static inline const QString presetsPath = QStringLiteral("/api/v1/commands/presets");
    static inline const QString testPath = QStringLiteral("/api/v1/commands/test");
    static inline const QString processPath = QStringLiteral("/api/v1/commands/process");

    explicit FakeCommandsPeer(FakeService& service, QObject* parent = nullptr);

    // Presets as the service answers them (snake-case keys).
    QList<QJsonObject> presets;

    static QJsonObject preset(const QString& id, const QString& triggerPhrase, bool isActive = true,
        const QString& prompt = QStringLiteral("Rewrite formally"));

private:
    int m_nextId = 1;
};
