#pragma once

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

class AppContext;
class SyncRunner;

// The synchronisation of one open vault. Every page of the vault asks it for runs and follows
// their outcome, so runs never overlap however many pages ask (two merges at once could insert
// one uuid twice). It lives from the unlock to the lock: stopping it ends the run in flight
// before its next write and drops the waiting one, and nothing of either is reported any more.
// Only a wipe order still goes to the wipe handler then: the device was revoked whatever the
// screen shows.
class SyncController : public QObject
{
    Q_OBJECT

public:
    using WipeHandler = std::function<void()>;

    explicit SyncController(AppContext& app, QObject* parent = nullptr);
    // Stops: see stop().
    ~SyncController() override;

    // Carries out the server's order to erase this device's data.
    void setWipeHandler(WipeHandler handler);

    // Asks for a run with the vault's cloud credentials and returns the number of the run that
    // carries it out (runFinished names it); 0 once stopped. Nothing running, the run starts at
    // once; otherwise one further run follows the current one, with the credentials of the last
    // request, manual when any of its requests was.
    quint64 request(const QString& apiToken, const QString& deviceId, bool manual);

    // Ends the run in flight before its next write to the vault and drops the waiting one.
    void stop();
    bool isStopped() const;
    bool isRunning() const;

Q_SIGNALS:
    // Run `run` has ended; `failure` is null when it succeeded. A failed automatic run has been
    // written to the console already, and a wipe order handed to the wipe handler.
    void runFinished(quint64 run, bool manual, std::exception_ptr failure);

private:
    struct State;

    std::shared_ptr<State> m_state;
    SyncRunner* m_runner;
};
