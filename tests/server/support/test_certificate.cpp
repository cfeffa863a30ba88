/*
 * Runs the openssl command to write a key and a self-signed certificate into the folder, then
 * loads the certificate back from its file. If the command or the loading fails, the certificate
 * stays null, which isValid() reports.
 */
#include "test_certificate.h"

#include <QDir>
#include <QProcess>

TestCertificate::TestCertificate(const QString& folder)
    : m_certificatePath(QDir(folder).filePath(QStringLiteral("cert.pem")))
    , m_keyPath(QDir(folder).filePath(QStringLiteral("key.pem")))
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                   QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                   QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"), QStringLiteral("-keyout"), m_keyPath,
                   QStringLiteral("-out"), m_certificatePath});
    // The wait also returns false when the command could not be started, so a machine without it
    // ends here.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return;
    const auto certificates = QSslCertificate::fromPath(m_certificatePath);
    if (!certificates.isEmpty())
        m_certificate = certificates.first();
}
