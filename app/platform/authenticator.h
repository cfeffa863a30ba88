#pragma once

#include <QCoroTask>
#include <QString>

#include <memory>

// The operating system's user-verification service. Neither call ever throws or hangs:
// anything that goes wrong answers false.
class Authenticator
{
public:
    virtual ~Authenticator() = default;
    virtual QCoro::Task<bool> isSupported() = 0;
    virtual QCoro::Task<bool> authenticate(QString reason) = 0;
};

// For systems without an authenticator: never supported, never verifies.
class UnsupportedAuthenticator final : public Authenticator
{
public:
    QCoro::Task<bool> isSupported() override { co_return false; }
    QCoro::Task<bool> authenticate(QString) override { co_return false; }
};

// The authenticator of the system the program is built for: polkit on Linux, Windows Hello on
// Windows, UnsupportedAuthenticator elsewhere.
std::unique_ptr<Authenticator> createSystemAuthenticator();
