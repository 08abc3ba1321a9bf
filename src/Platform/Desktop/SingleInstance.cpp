/*
 * Passes short text messages between processes of one user over a local socket. A process either
 * sends with forward(), which connects, writes newline-ended lines and disconnects, or becomes the
 * receiver with listen(). On the receiving side acceptConnections() checks who the peer is before
 * readFrom() cuts the byte stream into lines and emits each non-empty one. Both sides must use the
 * same path, and an empty path makes both calls fail.
 */
#include "Platform/Desktop/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder that exists, is no link, belongs to this user and is reachable by
// nobody else.
bool isPrivateFolder(const QString& path)
{
    // lstat looks at the path itself, so a symbolic link to a folder fails S_ISDIR. The mask 077
    // covers group and others: mode 0700 passes, while 0750 leaves 050 and fails.
    struct stat info { };
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The peer runs as this process's user.
bool peerIsSameUser(QLocalSocket* socket)
{
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    const int fd = int(socket->socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

// The unfinished line and the line count live on the socket itself, so they go when it is deleted.
// On a new connection the unset properties read as an empty array and 0.
const char* const kBufferProperty = "murmeloLineBuffer";
const char* const kCountProperty = "murmeloLineCount";

} // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent)
    , m_path(std::move(socketPath))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();
}

QString SingleInstance::defaultSocketPath()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return QDir(runtime).filePath(QStringLiteral("murmelo.socket"));
    const QString folder = QDir(QDir::tempPath()).filePath(QStringLiteral("murmelo-%1").arg(::geteuid()));
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    // The result of mkdir is not needed: the folder may exist from an earlier run, and this check
    // decides in either case.
    if (!isPrivateFolder(folder))
        return QString(); // someone else's folder: no single-instance socket
    return QDir(folder).filePath(QStringLiteral("murmelo.socket"));
}

bool SingleInstance::forward(const QStringList& messages, int timeoutMs) const
{
    if (m_path.isEmpty())
        return false;
    QLocalSocket socket;
    socket.connectToServer(m_path);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    QByteArray payload;
    for (const QString& message : messages) {
        const QByteArray line = message.toUtf8();
        // A newline inside a message would arrive as two messages, and a line over the limit would
        // make the receiver abort the whole connection.
        if (line.contains('\n') || line.size() > maxMessageLength)
            continue;
        payload += line + '\n';
    }
    socket.write(payload);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(timeoutMs))
            return false;
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState)
        socket.waitForDisconnected(timeoutMs);
    return true;
}

bool SingleInstance::listen()
{
    // m_server is set only once listening has succeeded, so a failed call can be repeated, while a
    // call after success makes no second server.
    if (m_server)
        return m_server->isListening();
    if (m_path.isEmpty())
        return false;
    // Listening with access options replaces an existing socket file, so
    // whether another instance answers there is asked first; a file that
    // nobody answers on is left over from a crash.
    QLocalSocket probe;
    probe.connectToServer(m_path);
    if (probe.waitForConnected(500)) {
        probe.abort();
        return false;
    }
    QLocalServer::removeServer(m_path);
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(m_path)) {
        delete server;
        return false;
    }
    m_server = server;
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    return true;
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

void SingleInstance::acceptConnections()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!peerIsSameUser(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // Bytes that came in before readyRead was connected may raise no further signal, so they
        // are read here.
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void SingleInstance::readFrom(QLocalSocket* socket)
{
    // A read can end in the middle of a line: "sho" is kept, and with a later "w\n" it becomes
    // "show". Text that never gets its newline is never emitted.
    QByteArray buffer = socket->property(kBufferProperty).toByteArray() + socket->readAll();
    int count = socket->property(kCountProperty).toInt();
    qsizetype newline;
    while ((newline = buffer.indexOf('\n')) >= 0) {
        const QByteArray line = buffer.left(newline);
        buffer.remove(0, newline + 1);
        // The count runs across reads and includes empty lines, so the 17th line ends the
        // connection. Lines emitted before that stay delivered.
        if (++count > maxMessagesPerConnection || line.size() > maxMessageLength) {
            socket->abort();
            return;
        }
        if (!line.isEmpty())
            emit messageReceived(QString::fromUtf8(line));
    }
    // What is left has no newline yet; without this limit it could grow for as long as the peer
    // keeps sending.
    if (buffer.size() > maxMessageLength) {
        socket->abort();
        return;
    }
    socket->setProperty(kBufferProperty, buffer);
    socket->setProperty(kCountProperty, count);
}
