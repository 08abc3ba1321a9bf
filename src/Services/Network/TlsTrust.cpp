#include "Services/Network/TlsTrust.h"

#include <QFile>
#include <QLoggingCategory>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace {
Q_LOGGING_CATEGORY(lcTls, "murmelo.tls")
}

int installTrustedCertificatesFromFile(const QString& pemFilePath)
{
    if (pemFilePath.isEmpty())
        return 0;
    QFile file(pemFilePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcTls) << "cannot read extra trusted certificates file" << pemFilePath;
        return 0;
    }
    const QList<QSslCertificate> extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (extra.isEmpty()) {
        qCWarning(lcTls) << "no certificate in" << pemFilePath;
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
        if (cert.isNull() || cas.contains(cert))
            continue;
        cas.append(cert);
        ++added;
    }
    config.setCaCertificates(cas);
    QSslConfiguration::setDefaultConfiguration(config);
    qCInfo(lcTls) << "trusting" << added << "extra certificate(s) from" << pemFilePath;
    return added;
}

int installExtraTrustedCertificates()
{
    return installTrustedCertificatesFromFile(qEnvironmentVariable("SSL_CERT_FILE"));
}
