#include <QApplication>
#include <QCommandLineParser>
#include <QTextStream>

#include "Core/BuildInfo.h"
#include "Services/Network/TlsTrust.h"

int main(int argc, char* argv[])
{
    // --version answers before any window system is needed.
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--version") == 0) {
            QTextStream(stdout) << "Murmelo " << murmeloVersion() << Qt::endl;
            return 0;
        }
    }

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Murmelo"));
    QApplication::setApplicationName(QStringLiteral("Murmelo"));
    QApplication::setApplicationVersion(murmeloVersion());
    QApplication::setQuitOnLastWindowClosed(false);

    // Certificates named by SSL_CERT_FILE are trusted on top of the system's.
    installExtraTrustedCertificates();

    return app.exec();
}
