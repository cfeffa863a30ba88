#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QLockFile;

// One program per user profile. The first start takes the profile's lock (a lock file in the
// profile's data folder, which is the vault's folder) and listens on a local socket beside it; a
// later start finds the lock taken, asks the running program to show its window and ends. A lock
// whose owner is gone (a crash, or a process that merely got the same number afterwards) is taken
// over. All of it lives in the owner-only data folder, so only the same user can ask.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // How long a later start keeps trying to reach the running program before it gives up.
    static constexpr std::chrono::seconds kHandOverWait{3};

    // `folder`: the profile's data folder; created owner-only when missing.
    explicit SingleInstance(QString folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Claims the profile for this process, or hands over to the program that holds it.
    // nullopt: this process is the profile's program and goes on (showRequested() tells when a
    // later start asks for the window). A value: the exit status this process ends with — 0 once
    // the running program has shown its window, 1 when it holds the profile but does not answer.
    // Writes a console line for every outcome but the first.
    std::optional<int> claim(std::chrono::milliseconds wait = kHandOverWait);

    bool isPrimary() const;

    // The local socket's name for a data folder: a path inside it while that fits in a socket
    // address, otherwise a short name derived from the folder's path.
    static QString serverName(const QString& folder);

    // Asks the program listening for `folder` to show its window; true once it said it did.
    // Keeps trying until `wait` has passed while nobody listens yet (the program may be starting).
    static bool requestShow(const QString& folder, std::chrono::milliseconds wait);

Q_SIGNALS:
    // A later start asked for the window.
    void showRequested();

private:
    void listen();
    void serve(QLocalSocket* connection);

    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    // Declared after the lock so that it closes first: once the lock is released, a new start may
    // already be listening at the same address, and closing would remove its socket.
    std::unique_ptr<QLocalServer> m_server;
};
