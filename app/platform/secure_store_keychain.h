#pragma once

#include "platform/secure_store.h"

// SecureStore through QtKeychain: libsecret on Linux, Credential Manager on Windows.
class KeychainSecureStore final : public SecureStore
{
public:
    explicit KeychainSecureStore(QString service = QStringLiteral("VazuziZadaz"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString m_service;
};
