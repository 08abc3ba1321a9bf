// murmelo-devservice: the test peer as a program, for running the application
// against a local service. Prints "host=127.0.0.1:PORT" and "ca=<file>" on
// stdout, then serves until SIGINT or SIGTERM. Its certificate authority lives
// in its state folder, so a program that trusts the CA file keeps trusting the
// service when it is started again.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QJsonObject>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "support/DevelopmentPeers.h"
#include "support/FakeService.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// The answers the service gives out of the box: a health check and every
// development peer.
void installDefaultScript(FakeService& service)
{
    service.route("GET", QStringLiteral("/api/v1/health"),
        FakeAnswer::json(200, QJsonObject {{QStringLiteral("status"), QStringLiteral("ok")}}));
    installDevelopmentPeers(service);
}

// $XDG_STATE_HOME/murmelo-devservice, or ~/.local/state/murmelo-devservice.
QString defaultStateFolder()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::home().filePath(QStringLiteral(".local/state"));
    return QDir(base).filePath(QStringLiteral("murmelo-devservice"));
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("murmelo-devservice"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local development service for Murmelo"));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("Port to listen on (default: any free port)."), QStringLiteral("N"), QStringLiteral("0"));
    parser.addOption(portOption);
    const QCommandLineOption stateOption(QStringLiteral("state-dir"),
        QStringLiteral("Folder that keeps the certificate authority (default: %1).").arg(defaultStateFolder()),
        QStringLiteral("DIR"), defaultStateFolder());
    parser.addOption(stateOption);
    parser.process(app);

    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    if (!portOk || port > 65535) {
        std::fprintf(stderr, "murmelo-devservice: invalid port\n");
        return 2;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("murmelo-devservice: socketpair");
        return 1;
    }
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    FakeService service;
    service.setCertificateFolder(QDir(parser.value(stateOption)).absolutePath());
    installDefaultScript(service);
    if (!service.start(quint16(port))) {
        std::fprintf(stderr, "murmelo-devservice: cannot start: %s\n", qPrintable(service.errorString()));
        return 1;
    }
    std::printf("host=%s\nca=%s\n", qPrintable(service.host()), qPrintable(service.caFilePath()));
    std::fflush(stdout);

    QObject::connect(&service, &FakeService::requestReceived, &app, [](const FakeRequest& request) {
        // Method and path only: queries and headers may carry tokens.
        std::fprintf(stderr, "%s %s\n", request.method.constData(), qPrintable(request.rawPath));
    });

    return app.exec();
}
