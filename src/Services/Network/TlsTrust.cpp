/*
 * Merges a PEM file's certificates into the process-wide default TLS configuration by copying it,
 * extending the copy's CA list and storing it back; the environment variant only supplies the
 * path.
 */
#include "Services/Network/TlsTrust.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "Services/Logging/LoggingService.h"

namespace {
const QString kLogCategory = QStringLiteral("TLS");
}

int installTrustedCertificatesFromFile(const QString& pemFilePath)
{
    if (pemFilePath.isEmpty())
        return 0;
    QFile file(pemFilePath);
    if (!file.open(QIODevice::ReadOnly)) {
        logWarning(QStringLiteral("[TlsTrust] cannot read the certificates file %1").arg(pemFilePath), kLogCategory);
        return 0;
    }
    const QList<QSslCertificate> extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (extra.isEmpty()) {
        logWarning(QStringLiteral("[TlsTrust] no certificate in %1").arg(pemFilePath), kLogCategory);
        return 0;
    }

    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Setting the CA list explicitly switches off Qt's on-demand loading of the
    // system roots, so start from the system set when the list is still empty.
    QList<QSslCertificate> cas = config.caCertificates();
    if (cas.isEmpty())
        cas = QSslConfiguration::systemCaCertificates();
    int added = 0;
    for (const QSslCertificate& cert : extra) {
        // The list grows as the loop runs, so a repeat within the file is skipped too: three
        // entries, one already a system root and two identical, give added = 1.
        if (cert.isNull() || cas.contains(cert))
            continue;
        cas.append(cert);
        ++added;
    }
    config.setCaCertificates(cas);
    // Until this call only the local copy has changed; it replaces the whole default, so a change
    // made elsewhere since the copy was taken is lost.
    QSslConfiguration::setDefaultConfiguration(config);
    logInfo(QStringLiteral("[TlsTrust] trusting %1 extra certificate(s) from %2").arg(added).arg(pemFilePath),
        kLogCategory);
    return added;
}

int installExtraTrustedCertificates()
{
    // An unset variable yields an empty path, which returns 0 without a warning.
    return installTrustedCertificatesFromFile(qEnvironmentVariable("SSL_CERT_FILE"));
}
