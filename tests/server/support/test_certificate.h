#pragma once

#include <QSslCertificate>
#include <QString>

// A self-signed certificate and key for 127.0.0.1 and localhost, made with the `openssl` command
// in the given folder.
class TestCertificate
{
public:
    explicit TestCertificate(const QString& folder);

    bool isValid() const { return !m_certificate.isNull(); }
    const QString& certificatePath() const { return m_certificatePath; }
    const QString& keyPath() const { return m_keyPath; }
    const QSslCertificate& certificate() const { return m_certificate; }

private:
    QString m_certificatePath;
    QString m_keyPath;
    QSslCertificate m_certificate;
};
