#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QUrl>

class TestCertificate;

// The real vazuzizadaz-server executable: `serve` as a child process on a free loopback port,
// and the administration commands run to completion.
class ServerProcess
{
public:
    struct CommandResult
    {
        int exitCode = -1;
        QString out;
        QString err;
    };

    static QString executable();
    // `vazuzizadaz-server <arguments> --db <database>`.
    static CommandResult command(const QStringList& arguments, const QString& database);
    // create-account; gives the token it prints (empty on failure).
    static QString createAccount(const QString& name, const QString& database);

    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts `serve` on 127.0.0.1 (TLS when a certificate is given) and waits until it listens.
    bool start(const QString& database, const TestCertificate* certificate, const QStringList& extra = {});
    // The two halves of start(), for starting several servers at once.
    void launch(const QString& database, const TestCertificate* certificate, const QStringList& extra = {});
    bool waitUntilListening();
    void stop();
    // Ends the server at once (SIGKILL), as a crash or a power cut would: no shutdown of any kind.
    void kill();

    const QUrl& url() const { return m_url; }
    qint64 processId() const { return m_process.processId(); }
    // Everything the server has written so far (its log).
    QString output();

private:
    QProcess m_process;
    QByteArray m_output;
    QUrl m_url;
};
