#pragma once

#include <QString>

// Adds the certificates of a PEM file to the CA set of
// QSslConfiguration::defaultConfiguration(), on top of the system's own set, as
// OpenSSL tools do with SSL_CERT_FILE. Every later TLS connection that takes the
// default configuration (QNetworkAccessManager, QWebSocket) then trusts them.
// Returns how many certificates were added (0 when the file is missing, empty
// or holds no certificate).
int installTrustedCertificatesFromFile(const QString& pemFilePath);

// Installs the certificates of the file named by the SSL_CERT_FILE environment
// variable, if it is set. Called once at start-up and by tests.
int installExtraTrustedCertificates();
