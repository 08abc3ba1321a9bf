/*
 * Runs a scriptable HTTP and WebSocket server on one loopback port, with a certificate it makes or
 * reuses. start() prepares the certificate and listens; the first byte of each connection decides
 * between TLS and plain, and an HttpConnection then parses requests, logs them and asks
 * answerFor() for the scripted answer. An upgrade on a registered path leaves that class: the
 * socket goes to a QWebSocketServer and comes back as a FakeWebSocketConnection. The route tables
 * and the request log are shared by all connections, and everything is driven by the Qt event
 * loop, which must run for anything to be answered.
 */
#include "FakeService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSocketNotifier>
#include <QSslSocket>

#include <sys/socket.h>
#include <unistd.h>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// Checked only while the blank line ending the head has not arrived yet.
constexpr qsizetype kMaxHeadBytes = 64 * 1024;
// Bounds both a declared Content-Length and the decoded total of a chunked body: 268,435,456
// bytes.
constexpr qsizetype kMaxBodyBytes = 256 * 1024 * 1024;

// --- certificate ------------------------------------------------------------

template <typename T, void (*Free)(T*)> struct OpenSslDeleter {
    // Free is a template argument, so the deleter has no state and the pointers below are built
    // from the raw pointer alone. unique_ptr does not call it for null.
    void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

// The memory stays the BIO's own, so the bytes are copied out before the BIO is freed.
QByteArray bioContents(BIO* bio)
{
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    return QByteArray(data, int(len));
}

bool addExtension(X509* cert, int nid, const char* value)
{
    // The certificate stands as both issuer and subject because it signs itself. The "hash" key
    // identifier is computed from its public key, so the key must be set before extensions are
    // added.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    // X509_add_ext stores a copy (-1 appends it), which is why the extension is freed here
    // whatever the result.
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A self-signed, CA-capable P-256 certificate for localhost and 127.0.0.1, valid
// from an hour ago for 30 days. Clients trust it as their CA; the server
// presents it as its own certificate.
bool makeSelfSignedCertificate(QByteArray* certPem, QByteArray* keyPem, QString* error)
{
    PKeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        *error = QStringLiteral("key generation failed");
        return false;
    }

    unsigned char serialBytes[16];
    if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) {
        *error = QStringLiteral("RAND_bytes failed");
        return false;
    }
    serialBytes[0] &= 0x7f; // positive
    BIGNUM* serialBn = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
    ASN1_INTEGER* serial = serialBn ? BN_to_ASN1_INTEGER(serialBn, nullptr) : nullptr;
    BN_free(serialBn);
    // From here each step runs only if all earlier ones succeeded, and a single check at the end
    // reports failure. The serial is copied into the certificate, so it is freed either way.
    bool ok = serial && X509_set_serialNumber(cert.get(), serial) == 1;
    ASN1_INTEGER_free(serial);

    // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    // Offsets are seconds from now. Starting an hour back tolerates a client clock that runs
    // slightly behind.
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) != nullptr;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;

    // A unique subject per certificate: OpenSSL finds trust anchors by subject
    // name, so two test peers with the same name would shadow each other.
    const QByteArray unit = "instance " + QByteArray(reinterpret_cast<const char*>(serialBytes), 8).toHex();
    // This points into the certificate and must not be freed. The issuer is set from it only after
    // all entries are in, as the name is copied and both must be equal for a self-signed
    // certificate.
    X509_NAME* name = X509_get_subject_name(cert.get());
    ok = ok
        && X509_NAME_add_entry_by_txt(
            name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(unit.constData()), -1, -1, 0)
        && X509_NAME_add_entry_by_txt(
            name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Murmelo development service"), -1, -1, 0)
        && X509_NAME_add_entry_by_txt(
            name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0)
        && X509_set_issuer_name(cert.get(), name) == 1;

    // Clients match the address they connect to against the alternative names, so both the host
    // name and the IP address are listed.
    ok = ok && addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE")
        && addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign")
        && addExtension(cert.get(), NID_ext_key_usage, "serverAuth")
        && addExtension(cert.get(), NID_subject_key_identifier, "hash")
        && addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // Signing comes last because the signature covers every field set above. It returns the
    // signature's length, hence the test for more than 0.
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        *error = QStringLiteral("certificate construction failed");
        return false;
    }

    // The output arrays are filled only once both encodings succeeded; on failure they keep their
    // old contents and only the error text is set.
    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1
        || PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        *error = QStringLiteral("PEM encoding failed");
        return false;
    }
    *certPem = bioContents(certBio.get());
    *keyPem = bioContents(keyBio.get());
    return true;
}

// Whether a key and certificate kept from an earlier run can serve again: both
// read, the key is the certificate's, and the certificate stays valid for at
// least another day.
bool isReusableCertificate(const QByteArray& certPem, const QByteArray& keyPem)
{
    // These BIOs read the arrays in place without copying, so the arrays must outlive them.
    BioPtr certBio(BIO_new_mem_buf(certPem.constData(), int(certPem.size())));
    BioPtr keyBio(BIO_new_mem_buf(keyPem.constData(), int(keyPem.size())));
    if (!certBio || !keyBio)
        return false;
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    PKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1)
        return false;
    time_t aDayFromNow = time(nullptr) + 24 * 3600;
    // X509_cmp_time gives 0 for a time it cannot read, which fails both strict comparisons. With a
    // life of 30 days, a kept certificate serves until about day 29 and is then replaced.
    return X509_cmp_time(X509_get0_notAfter(cert.get()), &aDayFromNow) > 0
        && X509_cmp_current_time(X509_get0_notBefore(cert.get())) < 0;
}

// Writes a file only its owner may read, atomically.
bool writePrivateFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // The mode is narrowed before the bytes go in. QSaveFile writes to a temporary file that
    // replaces the target only on commit(), so a short write leaves the old file untouched.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(bytes) == bytes.size() && file.commit();
}

// --- HTTP helpers -------------------------------------------------------------

QByteArray reasonPhrase(int status)
{
    // Codes not listed, such as the 431 for an oversized head, get the placeholder text; clients
    // go by the number.
    switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
    }
}

// The first header of that name wins. An absent header and an empty one both come back empty.
QByteArray headerValue(const FakeHeaders& headers, const QByteArray& name)
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// Finds "Upgrade" in "keep-alive, Upgrade", for example. Only the first header line of that name
// is looked at.
bool headerHasToken(const FakeHeaders& headers, const QByteArray& name, const QByteArray& token)
{
    for (const QByteArray& part : headerValue(headers, name).split(',')) {
        if (part.trimmed().compare(token, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Decodes a complete chunked body starting at data[from]. Returns the number of
// bytes consumed, 0 when more data is needed, -1 when malformed.
qsizetype decodeChunked(const QByteArray& data, qsizetype from, QByteArray* body)
{
    // Nothing is remembered between calls: an incomplete body is decoded again from the start when
    // more bytes arrive. "5\r\nhello\r\n0\r\n\r\n" takes 3 + 7 for the chunk, 3 for the zero size
    // and 2 for the empty line, so 15 is returned.
    qsizetype pos = from;
    body->clear();
    while (true) {
        const qsizetype lineEnd = data.indexOf("\r\n", pos);
        if (lineEnd < 0)
            return 0;
        QByteArray sizeText = data.mid(pos, lineEnd - pos);
        // Anything after a semicolon is a chunk extension and is ignored.
        const qsizetype semicolon = sizeText.indexOf(';');
        if (semicolon >= 0)
            sizeText.truncate(semicolon);
        bool ok = false;
        const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
        // The limit applies to the decoded total and is tested on the announced size, before the
        // chunk's data has arrived.
        if (!ok || size < 0 || body->size() + size > kMaxBodyBytes)
            return -1;
        pos = lineEnd + 2;
        if (size == 0) {
            // Skip trailers up to the empty line.
            while (true) {
                const qsizetype end = data.indexOf("\r\n", pos);
                if (end < 0)
                    return 0;
                const bool empty = end == pos;
                pos = end + 2;
                if (empty)
                    return pos - from;
            }
        }
        // The extra 2 is the CRLF that closes each chunk's data.
        if (data.size() < pos + size + 2)
            return 0;
        body->append(data.constData() + pos, size);
        pos += size + 2;
    }
}

// Hands over the bare descriptor instead of building a QTcpSocket, so that the kind of socket can
// be chosen after looking at the first byte. onIncoming must be set before listening starts.
class TlsTcpServer : public QTcpServer {
public:
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr descriptor) override { onIncoming(descriptor); }
};

} // namespace

// --- FakeRequest / FakeAnswer ---------------------------------------------------

QByteArray FakeRequest::header(const QByteArray& name) const
{
    return headerValue(headers, name);
}

// A body that is not valid JSON gives a null document, whose object() is empty, so handlers can
// read keys without checking first.
QJsonDocument FakeRequest::json() const
{
    return QJsonDocument::fromJson(body);
}

std::optional<QString> FakeRequest::queryItem(const QString& key) const
{
    // As a form-decoding server reads it: "+" is a space, then %XX.
    const auto decode = [](QStringView text) {
        // The plus signs go first so that an encoded one survives: "a+b%2Bc" becomes "a b+c".
        return QUrl::fromPercentEncoding(text.toString().replace(QLatin1Char('+'), QLatin1Char(' ')).toUtf8());
    };
    const auto pairs = QStringView(query).split(QLatin1Char('&'), Qt::SkipEmptyParts);
    for (const auto pair : pairs) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        // Keys are decoded too, and the first match wins. A key without "=" gives a null string,
        // which still differs from nullopt, the answer for a key that is not there.
        if (decode(eq < 0 ? pair : pair.left(eq)) == key)
            return eq < 0 ? QString() : decode(pair.mid(eq + 1));
    }
    return std::nullopt;
}

// For callers that need not tell a missing key from an empty value.
QString FakeRequest::queryValue(const QString& key) const
{
    return queryItem(key).value_or(QString());
}

// A gate opens once and for good; further calls emit nothing. The flag is set before the signal,
// so code run by the signal already finds the gate open.
void FakeGate::open()
{
    if (m_open)
        return;
    m_open = true;
    emit opened();
}

FakeAnswer FakeAnswer::json(int status, const QJsonDocument& body)
{
    FakeAnswer answer;
    answer.status = status;
    answer.body = body.toJson(QJsonDocument::Compact);
    answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return answer;
}

FakeAnswer FakeAnswer::json(int status, const QJsonObject& body)
{
    return json(status, QJsonDocument(body));
}

FakeAnswer FakeAnswer::text(int status, const QByteArray& body, const QByteArray& contentType)
{
    FakeAnswer answer;
    answer.status = status;
    answer.body = body;
    answer.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray(contentType)));
    return answer;
}

// send() tests the drop flag before anything else, so the status and body of such an answer are
// never written.
FakeAnswer FakeAnswer::dropped()
{
    FakeAnswer answer;
    answer.drop = true;
    return answer;
}

// --- one HTTP/1.1 connection ----------------------------------------------------

class FakeService::HttpConnection : public QObject {
public:
    HttpConnection(FakeService* service, QSslSocket* socket)
        : QObject(service)
        , m_service(service)
        , m_socket(socket)
    {
        // The connection owns the socket from here on, until an upgrade hands it over.
        socket->setParent(this);
        connect(socket, &QSslSocket::readyRead, this, &HttpConnection::process);
        connect(socket, &QSslSocket::disconnected, this, &QObject::deleteLater);
        connect(socket, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
            // An error can leave the socket connected; then the connection stays and its
            // disconnected signal ends it later.
            if (m_socket && m_socket->state() == QAbstractSocket::UnconnectedState)
                deleteLater();
        });
    }

private:
    // Runs on new data and after a held answer was sent. The loop serves requests that arrived
    // together one after another, and m_busy stops it while an answer waits, so answers leave in
    // the order of their requests.
    void process()
    {
        while (m_socket && !m_busy && !m_closing) {
            // Peeking leaves the bytes in the socket: an incomplete request is parsed again from
            // its start on the next readyRead, and an upgrade can be passed on unread.
            const QByteArray data = m_socket->peek(m_socket->bytesAvailable());
            const qsizetype headEnd = data.indexOf("\r\n\r\n");
            if (headEnd < 0) {
                if (data.size() > kMaxHeadBytes)
                    fail(431);
                return;
            }

            FakeRequest request;
            QByteArray version;
            if (!parseHead(data.left(headEnd), &request, &version)) {
                fail(400);
                return;
            }

            // An upgrade on a path without a WebSocket route falls through and is answered like
            // any other request, by default with 404.
            if (headerHasToken(request.headers, "Upgrade", "websocket") && m_service->webSocketRouteFor(request.path)) {
                const FakeWebSocketRoute* route = m_service->webSocketRouteFor(request.path);
                if (route->dropUpgrade) {
                    // Dropped and refused upgrades are logged here, since they never reach
                    // onWebSocketConnected(), which logs the accepted ones.
                    m_socket->read(headEnd + 4);
                    m_service->m_requests.append(request);
                    emit m_service->requestReceived(request);
                    send(FakeAnswer::dropped(), true);
                    return;
                }
                if (route->refuseStatus > 0) {
                    m_socket->read(headEnd + 4);
                    m_service->m_requests.append(request);
                    emit m_service->requestReceived(request);
                    FakeAnswer answer = FakeAnswer::text(route->refuseStatus, route->refuseBody);
                    m_closing = true;
                    send(answer, true);
                    return;
                }
                // The handshake bytes stay unread: QWebSocketServer reads them itself.
                QSslSocket* socket = m_socket;
                // Clearing m_socket ends this object's part. The signals are cut and the parent
                // removed before deleteLater(), or the socket would be deleted along with this
                // connection.
                m_socket = nullptr;
                disconnect(socket, nullptr, this, nullptr);
                socket->setParent(nullptr);
                m_service->upgrade(socket, request);
                deleteLater();
                return;
            }

            qsizetype consumed = headEnd + 4;
            // Chunked coding takes precedence: a Content-Length sent with it is not read.
            if (headerHasToken(request.headers, "Transfer-Encoding", "chunked")) {
                const qsizetype used = decodeChunked(data, consumed, &request.body);
                if (used < 0) {
                    fail(400);
                    return;
                }
                // Nothing has been taken from the socket yet, so returning here simply waits for
                // more data.
                if (used == 0)
                    return;
                consumed += used;
            } else {
                const QByteArray lengthText = request.header("Content-Length");
                if (!lengthText.isEmpty()) {
                    bool ok = false;
                    const qlonglong length = lengthText.trimmed().toLongLong(&ok);
                    if (!ok || length < 0 || length > kMaxBodyBytes) {
                        fail(400);
                        return;
                    }
                    if (data.size() < consumed + length)
                        return;
                    request.body = data.mid(consumed, length);
                    consumed += length;
                }
            }
            // Only a complete request is taken out, which puts the next one at the front. A head
            // ending at 120 with a Content-Length of 30 takes 124 + 30 = 154 bytes.
            m_socket->read(consumed);

            const bool headOnly = request.method == "HEAD";
            const bool close = version == "HTTP/1.0" || headerHasToken(request.headers, "Connection", "close");
            // Logged before the answer is chosen, so that handlers and slots already find this
            // request in the log.
            m_service->m_requests.append(request);
            emit m_service->requestReceived(request);
            const FakeAnswer answer = m_service->answerFor(request);
            if (!m_socket)
                return;
            // A closed gate parks the answer and, through m_busy, all later requests on this
            // connection. Once the gate opens, sendLater() still waits out the answer's own delay.
            if (answer.gate && !answer.gate->isOpen()) {
                m_busy = true;
                FakeAnswer held = answer;
                held.gate.reset(); // the gate keeps this connection; the answer must not keep the gate
                connect(
                    answer.gate.get(), &FakeGate::opened, this,
                    [this, held, close, headOnly] { sendLater(held, close, headOnly); }, Qt::SingleShotConnection);
                return;
            }
            if (answer.delay.count() > 0) {
                m_busy = true;
                sendLater(answer, close, headOnly);
                return;
            }
            send(answer, close, headOnly);
        }
    }

    // Sends a held answer after its delay, then reads what queued up behind it.
    void sendLater(const FakeAnswer& answer, bool close, bool headOnly)
    {
        // With this object as context the timer's call is dropped if the connection goes first.
        // Even a zero delay passes through the event loop, so a gated answer is not written inside
        // the call that opens the gate.
        QTimer::singleShot(answer.delay, this, [this, answer, close, headOnly] {
            // Cleared before process() runs, whose loop would otherwise stop at once.
            m_busy = false;
            send(answer, close, headOnly);
            process();
        });
    }

    // Splits at line feeds and trims the carriage returns. For "GET /a%20b?x=1 HTTP/1.1" the raw
    // path is "/a%20b", the path "/a b" and the query "x=1". A false return is answered with 400.
    static bool parseHead(const QByteArray& head, FakeRequest* request, QByteArray* version)
    {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1."))
            return false;
        request->method = requestLine[0];
        *version = requestLine[2];
        const QByteArray target = requestLine[1];
        if (!target.startsWith('/'))
            return false;
        const qsizetype question = target.indexOf('?');
        const QByteArray rawPath = question >= 0 ? target.left(question) : target;
        request->rawPath = QString::fromLatin1(rawPath);
        request->path = QUrl::fromPercentEncoding(rawPath);
        // The query stays encoded, because queryItem() must split at "&" before decoding; an
        // encoded "%26" inside a value would otherwise cut it in two.
        request->query = question >= 0 ? QString::fromLatin1(target.mid(question + 1)) : QString();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines[i].trimmed();
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(':');
            // Rejects a line without a colon as well as one with an empty name.
            if (colon <= 0)
                return false;
            request->headers.append(qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed()));
        }
        return true;
    }

    void send(const FakeAnswer& answer, bool close, bool headOnly = false)
    {
        if (!m_socket)
            return;
        // Aborting closes the connection without a response, so the client sees a network failure
        // instead of a status.
        if (answer.drop) {
            m_closing = true;
            m_socket->abort();
            return;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
        for (const auto& [name, value] : answer.headers) {
            // A scripted Content-Length is left out because the real size is always written below,
            // and two values could contradict each other.
            if (name.compare("Content-Length", Qt::CaseInsensitive) != 0)
                out += name + ": " + value + "\r\n";
        }
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
        if (close)
            out += "Connection: close\r\n";
        out += "\r\n";
        // A HEAD answer reports the body's length but carries no body.
        if (!headOnly)
            out += answer.body;
        m_socket->write(out);
        if (close) {
            // Set before disconnecting, so that process() takes no further request.
            // disconnectFromHost() still sends what was written.
            m_closing = true;
            m_socket->disconnectFromHost();
        }
    }

    // Always closes: after a request that cannot be parsed, there is no telling where the next one
    // begins.
    void fail(int status)
    {
        m_closing = true;
        send(FakeAnswer::text(status, reasonPhrase(status)), true);
    }

    FakeService* m_service;
    // Null once the socket has been handed to the WebSocket server.
    QSslSocket* m_socket;
    // True while an answer waits for its gate or delay.
    bool m_busy = false;
    // Never reset: once set, no more requests are read.
    bool m_closing = false;
};

// --- WebSocket connection --------------------------------------------------------

FakeWebSocketConnection::FakeWebSocketConnection(QWebSocket* socket, FakeRequest upgrade, QObject* parent)
    : QObject(parent)
    , m_socket(socket)
    , m_upgrade(std::move(upgrade))
{
    // Takes ownership of the socket, which therefore lives exactly as long as this connection
    // unless deleted earlier.
    socket->setParent(this);
    // Text is stored as UTF-8 with the flag false, binary data as it came with the flag true. Each
    // frame is added to the list before the signal, so a slot finds it there.
    connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        const FakeFrame frame {false, text.toUtf8()};
        m_frames.append(frame);
        emit frameReceived(frame);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& data) {
        const FakeFrame frame {true, data};
        m_frames.append(frame);
        emit frameReceived(frame);
    });
    connect(socket, &QWebSocket::disconnected, this, &FakeWebSocketConnection::closed);
}

FakeWebSocketConnection::~FakeWebSocketConnection() = default;

bool FakeWebSocketConnection::isOpen() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

void FakeWebSocketConnection::sendText(const QString& text)
{
    m_socket->sendTextMessage(text);
}

void FakeWebSocketConnection::sendJson(const QJsonObject& object)
{
    sendText(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void FakeWebSocketConnection::sendBinary(const QByteArray& data)
{
    m_socket->sendBinaryMessage(data);
}

// Performs the closing handshake, so the client receives the code and reason; drop() cuts the
// connection without one.
void FakeWebSocketConnection::close(int code, const QString& reason)
{
    m_socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

void FakeWebSocketConnection::drop()
{
    m_socket->abort();
}

// --- FakeService ------------------------------------------------------------------

FakeService::FakeService(QObject* parent)
    : QObject(parent)
{
}

FakeService::~FakeService()
{
    // Connections are children; close them before the servers go.
    for (const auto& connection : std::as_const(m_wsConnections)) {
        if (connection)
            connection->drop();
    }
}

// Returns true without any change when already running. On failure it returns false with the
// reason in m_error.
bool FakeService::start(quint16 port)
{
    if (isRunning())
        return true;
    if (!m_certificateFolder.isEmpty()) {
        if (!useCertificateFolder())
            return false;
    } else {
        if (!makeSelfSignedCertificate(&m_certPem, &m_keyPem, &m_error))
            return false;
        // The temporary folder is removed along with m_dir, so the CA file path is good only as
        // long as this object.
        m_dir = std::make_unique<QTemporaryDir>();
        if (!m_dir->isValid()) {
            m_error = QStringLiteral("cannot create a temporary folder");
            return false;
        }
        m_caPath = m_dir->filePath(QStringLiteral("ca.pem"));
        QFile caFile(m_caPath);
        if (!caFile.open(QIODevice::WriteOnly) || caFile.write(m_certPem) != m_certPem.size()) {
            m_error = QStringLiteral("cannot write the CA file");
            return false;
        }
        caFile.close();
    }

    const QSslCertificate certificate(m_certPem, QSsl::Pem);
    // The algorithm is stated because Qt does not detect it; it must match the elliptic-curve key
    // that makeSelfSignedCertificate() creates.
    const QSslKey key(m_keyPem, QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    if (certificate.isNull() || key.isNull()) {
        m_error = QStringLiteral("Qt cannot load the generated certificate or key");
        return false;
    }
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(certificate);
    tls.setPrivateKey(key);
    // The server does not ask clients for a certificate.
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls.setProtocol(QSsl::TlsV1_2OrLater);
    // HttpConnection speaks HTTP/1.1 only, so nothing else is offered during the handshake.
    tls.setAllowedNextProtocols({QByteArrayLiteral("http/1.1")});

    // This server never listens itself; it is given sockets whose TLS layer, if any, is already in
    // place, hence the non-secure mode.
    m_wsServer = new QWebSocketServer(QStringLiteral("murmelo-devservice"), QWebSocketServer::NonSecureMode, this);
    connect(m_wsServer, &QWebSocketServer::newConnection, this, &FakeService::onWebSocketConnected);

    auto* server = new TlsTcpServer;
    server->setParent(this);
    // One port serves TLS (https, wss) and plain connections (ws to a loopback
    // host is unencrypted): the first byte of a TLS ClientHello is 0x16, which
    // no HTTP request line starts with, so peek at it before taking the socket.
    server->onIncoming = [this, tls](qintptr descriptor) {
        // Waits for the first byte without blocking the event loop, so a client that connects and
        // stays silent holds up nobody else.
        auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        connect(notifier, &QSocketNotifier::activated, this, [this, tls, descriptor, notifier]() {
            char first = 0;
            const ssize_t peeked = ::recv(int(descriptor), &first, 1, MSG_PEEK);
            // Switched off before QSslSocket starts watching the same descriptor, and deleted
            // later because this code runs inside its signal.
            notifier->setEnabled(false);
            notifier->deleteLater();
            // 0 means the peer closed without sending, a negative value an error. No socket object
            // owns the descriptor yet, so it is closed by hand.
            if (peeked <= 0) {
                ::close(int(descriptor));
                return;
            }
            auto* socket = new QSslSocket;
            // On success the socket owns the descriptor; on failure it does not, and it has to be
            // closed here.
            if (!socket->setSocketDescriptor(descriptor)) {
                delete socket;
                ::close(int(descriptor));
                return;
            }
            const bool encrypted = first == 0x16;
            if (encrypted)
                socket->setSslConfiguration(tls);
            // Created before the handshake starts, so its slots are connected by the time
            // decrypted data or an error arrives. It belongs to the service and deletes itself
            // when the socket disconnects.
            new HttpConnection(this, socket);
            if (encrypted)
                socket->startServerEncryption();
        });
    };
    m_server = server;
    // Port 0 lets the system pick a free port, which port() then reports. On failure the server is
    // removed, so isRunning() is false and port() gives 0.
    if (!m_server->listen(QHostAddress::LocalHost, port)) {
        m_error = m_server->errorString();
        delete m_server;
        m_server = nullptr;
        return false;
    }
    return true;
}

// Takes effect at the next start(); a running service keeps its certificate.
void FakeService::setCertificateFolder(const QString& folder)
{
    m_certificateFolder = folder;
}

bool FakeService::useCertificateFolder()
{
    const QDir folder(m_certificateFolder);
    // A folder made here is its owner's alone; a folder that exists already
    // keeps the mode its owner gave it.
    const bool existed = QFileInfo(folder.path()).isDir();
    if (!existed
        && (!QDir().mkpath(folder.path())
            || !QFile::setPermissions(
                folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))) {
        m_error = QStringLiteral("cannot create the certificate folder");
        return false;
    }
    m_caPath = folder.filePath(QStringLiteral("ca.pem"));
    const QString keyPath = folder.filePath(QStringLiteral("ca-key.pem"));
    QFile certFile(m_caPath);
    QFile keyFile(keyPath);
    if (certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly)) {
        const QByteArray certPem = certFile.readAll();
        const QByteArray keyPem = keyFile.readAll();
        // Serving the kept pair again lets clients that already trust this ca.pem go on doing so
        // after a restart. An unreadable, mismatched or expiring pair falls through to a new one.
        if (isReusableCertificate(certPem, keyPem)) {
            m_certPem = certPem;
            m_keyPem = keyPem;
            return true;
        }
    }
    // None yet, or one that no longer serves: a new one, key first, so that a
    // certificate on disk never names a key that is not there.
    if (!makeSelfSignedCertificate(&m_certPem, &m_keyPem, &m_error))
        return false;
    if (!writePrivateFile(keyPath, m_keyPem) || !writePrivateFile(m_caPath, m_certPem)) {
        m_error = QStringLiteral("cannot write the certificate files");
        return false;
    }
    return true;
}

bool FakeService::isRunning() const
{
    return m_server && m_server->isListening();
}

quint16 FakeService::port() const
{
    return m_server ? m_server->serverPort() : 0;
}

// Uses the address form, which the generated certificate lists beside the host name.
QString FakeService::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(port());
}

QString FakeService::baseUrl() const
{
    return QStringLiteral("https://") + host();
}

QString FakeService::caFilePath() const
{
    return m_caPath;
}

void FakeService::route(const QByteArray& method, const QString& path, const FakeAnswer& answer)
{
    route(method, path, QList<FakeAnswer> {answer});
}

// The answers are given in order and the last one repeats. Scripting the same method and path
// again replaces the script and starts from its first answer.
void FakeService::route(const QByteArray& method, const QString& path, const QList<FakeAnswer>& sequence)
{
    Script script;
    script.sequence = sequence;
    // The method is upper-cased on registration only; a request's method is compared as the client
    // sent it.
    m_exact.insert({method.toUpper(), path}, script);
}

void FakeService::route(const QByteArray& method, const QString& path, FakeHandler handler)
{
    Script script;
    script.handler = std::move(handler);
    m_exact.insert({method.toUpper(), path}, script);
}

// Prefixes live in a table of their own, consulted only when no exact route matches.
void FakeService::routePrefix(const QByteArray& method, const QString& prefix, const QList<FakeAnswer>& sequence)
{
    Script script;
    script.sequence = sequence;
    m_prefix.insert({method.toUpper(), prefix}, script);
}

void FakeService::routePrefix(const QByteArray& method, const QString& prefix, FakeHandler handler)
{
    Script script;
    script.handler = std::move(handler);
    m_prefix.insert({method.toUpper(), prefix}, script);
}

// Clears the string from both tables, so an exact route and a prefix of the same text go together.
void FakeService::removeRoute(const QByteArray& method, const QString& path)
{
    m_exact.remove({method.toUpper(), path});
    m_prefix.remove({method.toUpper(), path});
}

void FakeService::webSocketRoute(const QString& path, FakeWebSocketRoute route)
{
    m_wsRoutes.insert(path, std::move(route));
}

// The method must be given in the case the client sent, as it is not upper-cased here. Paths are
// compared in decoded form and without the query.
QList<FakeRequest> FakeService::requests(const QByteArray& method, const QString& path) const
{
    QList<FakeRequest> result;
    for (const FakeRequest& request : m_requests) {
        if (request.method == method && request.path == path)
            result.append(request);
    }
    return result;
}

int FakeService::requestCount(const QByteArray& method, const QString& path) const
{
    return int(requests(method, path).size());
}

QList<FakeWebSocketConnection*> FakeService::webSocketConnections() const
{
    QList<FakeWebSocketConnection*> result;
    for (const auto& connection : m_wsConnections) {
        // Connections that are gone leave a null entry in the list, which is skipped.
        if (connection)
            result.append(connection.data());
    }
    return result;
}

// Clears only the request log; routes, open connections and their received frames stay.
void FakeService::clearLog()
{
    m_requests.clear();
}

// Picks an exact route first, then the longest matching prefix. Taking a sequence answer moves the
// script on, so each call counts as one request.
FakeAnswer FakeService::answerFor(const FakeRequest& request)
{
    Script* script = nullptr;
    auto exact = m_exact.find({request.method, request.path});
    if (exact != m_exact.end()) {
        script = &exact.value();
    } else {
        // Starting below zero lets even an empty prefix match. For "/a/b/c", the prefix "/a/b/"
        // (5) beats "/a/" (3) whatever their order in the table.
        qsizetype best = -1;
        for (auto it = m_prefix.begin(); it != m_prefix.end(); ++it) {
            if (it.key().first == request.method && request.path.startsWith(it.key().second)
                && it.key().second.size() > best) {
                best = it.key().second.size();
                script = &it.value();
            }
        }
    }
    if (!script)
        return FakeAnswer::json(404, QJsonObject {{QStringLiteral("detail"), QStringLiteral("Not Found")}});
    if (script->handler) {
        // Copy: the handler may change the route table.
        const FakeHandler handler = script->handler;
        return handler(request);
    }
    if (script->sequence.isEmpty())
        return FakeAnswer::text(500, "empty script");
    // With answers A and B, next goes 0, 1, 2: the calls give A, then B, then index min(2, 1) = 1,
    // so B again from there on.
    const FakeAnswer answer = script->sequence.at(std::min<qsizetype>(script->next, script->sequence.size() - 1));
    if (script->next < script->sequence.size())
        ++script->next;
    return answer;
}

// The pointer leads into the route table and holds only until that table changes.
const FakeWebSocketRoute* FakeService::webSocketRouteFor(const QString& path) const
{
    auto it = m_wsRoutes.constFind(path);
    return it == m_wsRoutes.constEnd() ? nullptr : &it.value();
}

void FakeService::upgrade(QSslSocket* socket, const FakeRequest& request)
{
    // The request is parked under the client's port, which can be read from the raw socket here
    // and from the QWebSocket later. It must be stored before the handshake begins, as
    // onWebSocketConnected() takes it out.
    m_pendingUpgrades.insert(socket->peerPort(), request);
    m_wsServer->handleConnection(socket);
}

void FakeService::onWebSocketConnected()
{
    // Empties the queue, since several connections may be pending at one signal.
    while (QWebSocket* socket = m_wsServer->nextPendingConnection()) {
        FakeRequest request = m_pendingUpgrades.take(socket->peerPort());
        m_requests.append(request);
        auto* connection = new FakeWebSocketConnection(socket, request, this);
        m_wsConnections.append(connection);
        const FakeWebSocketRoute* route = webSocketRouteFor(request.path);
        if (route && route->onFrame) {
            // Copied into the connection, so replacing the route later does not affect connections
            // already made.
            const auto onFrame = route->onFrame;
            connect(connection, &FakeWebSocketConnection::frameReceived, connection,
                [connection, onFrame](const FakeFrame& frame) { onFrame(connection, frame); });
        }
        // The frame handler is connected by now, so no frame is missed. Directly connected
        // listeners of both signals run before onConnect, and can thus attach to the connection
        // before it sends anything.
        emit requestReceived(request);
        emit webSocketConnected(connection);
        if (route && route->onConnect)
            route->onConnect(connection);
    }
}
