#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

// One running instance per user. The first process listens on a local socket
// that only its user can reach; a later process hands its messages (one line
// each, UTF-8) to it and exits. Connections from another user are closed
// unread; a line longer than maxMessageLength, or more than
// maxMessagesPerConnection lines, ends the connection. Main thread only.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype maxMessageLength = 8192;
    static constexpr int maxMessagesPerConnection = 16;

    explicit SingleInstance(QString socketPath = defaultSocketPath(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // $XDG_RUNTIME_DIR/murmelo.socket when that folder is private to the
    // user, else a 0700 folder of the user's own under the temporary folder.
    static QString defaultSocketPath();
    QString socketPath() const { return m_path; }

    // Hands messages to the running instance; true when it took them all.
    // Blocks for at most timeoutMs (a short-lived forwarding process only).
    bool forward(const QStringList& messages, int timeoutMs = 2000) const;

    // Becomes the running instance. False when another instance answers on
    // the socket or the socket cannot be made; a stale socket file is replaced.
    bool listen();
    bool isListening() const;

signals:
    void messageReceived(const QString& message);

private:
    void acceptConnections();
    void readFrom(QLocalSocket* socket);

    QString m_path;
    QLocalServer* m_server = nullptr;
};
