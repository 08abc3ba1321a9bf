/*
 * Asks the service whether a newer client exists and turns the reply into the result that Updater
 * announces. checkFunction() wraps checkOnce(), which awaits run(); run() sends the request and
 * sorts the reply into a decoded answer, Ignored or Failed. checkOnce() folds these into one
 * UpdateCheckResult, so a failure's description goes no further than that. Nothing is kept between
 * checks.
 */
#include "Services/Update/UpdateCheck.h"

#include "Core/BuildInfo.h"
#include "Core/ServerEnvironment.h"
#include "Services/Network/JsonFieldReader.h"

#include <QJsonArray>
#include <QJsonObject>

namespace UpdateCheck {

namespace {

// An optional key: absent and null are both "none"; any other type than the
// wanted one fails the whole answer.
std::optional<QJsonValue> optionalValue(const QJsonObject& object, const QString& key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    return value;
}

} // namespace

HttpRequest makeRequest()
{
    HttpRequest request = HttpRequest::make("GET", QStringLiteral("/app/check-update"));
    request.query.addQueryItem(QStringLiteral("client_version"), murmeloVersion());
    // The service answers with the latest release of the platform asked for,
    // so the check names this client's own platform.
    request.query.addQueryItem(QStringLiteral("platform"), platform);
    request.withoutAuthorization().withTimeout(timeout);
    return request;
}

UpdateCheckResponse decode(const QByteArray& body)
{
    const QJsonValue root = JsonFieldReader::parse(body);
    // Tested before the object is taken: toObject() on an array or a plain value gives an empty
    // object, in which the optional keys would merely look absent.
    if (!root.isObject())
        throw JsonReadError(QStringLiteral("The answer is not a JSON object."));
    const QJsonObject object = root.toObject();
    const JsonFieldReader reader(root);
    UpdateCheckResponse response;
    response.updateAvailable = reader.boolean(QStringLiteral("update_available"));
    response.currentVersion = reader.string(QStringLiteral("current_version"));
    response.latestVersion = reader.string(QStringLiteral("latest_version"));
    response.message = reader.string(QStringLiteral("message"));
    response.urgency = reader.string(QStringLiteral("urgency"));
    if (const auto url = optionalValue(object, QStringLiteral("download_url"))) {
        if (!url->isString())
            throw JsonReadError(QStringLiteral("Value for key \"download_url\" is not a string."));
        response.downloadUrl = url->toString();
    }
    if (const auto notes = optionalValue(object, QStringLiteral("release_notes"))) {
        if (!notes->isArray())
            throw JsonReadError(QStringLiteral("Value for key \"release_notes\" is not an array."));
        // One bad item fails the whole answer: ["a", 3] throws at 3, and the "a" already appended
        // is lost with the response.
        for (const QJsonValue& note : notes->toArray()) {
            if (!note.isString())
                throw JsonReadError(QStringLiteral("An item of \"release_notes\" is not a string."));
            response.releaseNotes.append(note.toString());
        }
    }
    return response;
}

QCoro::Task<Outcome> run(HttpTransport& transport, CancellationToken cancellation)
{
    HttpRequest request = makeRequest();
    request.withCancellation(std::move(cancellation));
    const HttpResponse response = co_await transport.send(std::move(request));
    if (response.error != HttpTransportError::None)
        co_return Failed {response.errorString.isEmpty() ? QString::fromLatin1(httpTransportErrorName(response.error))
                                                         : response.errorString};
    // A 404 or 503 ends here with its body undecoded, so an error page is not reported as
    // malformed JSON.
    if (response.statusCode != 200)
        co_return Ignored {};
    // Only JsonReadError becomes Failed. Other exceptions leave through the awaiting coroutines
    // and end in the catch of Updater::runCheck().
    try {
        co_return decode(response.body);
    } catch (const JsonReadError& error) {
        co_return Failed {error.description()};
    }
}

QUrl downloadPage()
{
    // Built from the web base, not from the answer's download_url. Strict parsing turns a
    // malformed address into an empty QUrl, whose missing scheme Updater::runCheck() then treats
    // as no page.
    return QUrl(ServerEnvironment::webBaseURL() + QStringLiteral("/download/") + platform, QUrl::StrictMode);
}

namespace {

QCoro::Task<UpdateCheckResult> checkOnce(HttpTransport& transport)
{
    const Outcome outcome = co_await run(transport);
    UpdateCheckResult result;
    // Ignored and Failed both skip this block and leave the defaults: outcome failed, no version,
    // no page. An up-to-date answer carries its version but no page.
    if (const auto* answer = std::get_if<UpdateCheckResponse>(&outcome)) {
        result.outcome = answer->updateAvailable ? UpdateCheckResult::Outcome::updateAvailable
                                                 : UpdateCheckResult::Outcome::upToDate;
        result.latestVersion = answer->latestVersion;
        if (answer->updateAvailable)
            result.downloadPage = downloadPage();
    }
    co_return result;
}

} // namespace

Updater::CheckFunction checkFunction(HttpTransport& transport)
{
    // The coroutine keeps only the transport, not this closure, so a check
    // function replaced during a check leaves the running check intact.
    return [transport = &transport] { return checkOnce(*transport); };
}

} // namespace UpdateCheck
