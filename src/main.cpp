#include <QApplication>
#include <QCommandLineParser>
#include <QTextStream>

#include "Core/BuildInfo.h"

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

    return app.exec();
}
