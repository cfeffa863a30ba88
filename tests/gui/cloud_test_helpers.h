#pragma once

// What a local HTTPS cloud answers in the GUI tests: replies, and change records that another
// computer of the same vault would have sent.

#include "https_peer.h"

#include "crypto/crypto_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace CloudTest {

inline HttpsPeer::Reply reply(int status, const QByteArray& body)
{
    HttpsPeer::Reply answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

// An entry record as the server hands it out, its texts encrypted under the vault key.
inline QJsonObject serverEntry(const VaultKey& key, const QString& uuid, const QString& site,
                               const QJsonValue& categoryUuid = QJsonValue::Null)
{
    const CryptoService crypto;
    return {{QStringLiteral("uuid"), uuid},
            {QStringLiteral("site"), crypto.encrypt(site, key)},
            {QStringLiteral("username"), crypto.encrypt(QStringLiteral("remoto"), key)},
            {QStringLiteral("password"), crypto.encrypt(QStringLiteral("clave"), key)},
            {QStringLiteral("notes"), QString()},
            {QStringLiteral("url"), QString()},
            {QStringLiteral("is_deleted"), false},
            {QStringLiteral("created_at"), QStringLiteral("2024-05-01T08:00:00.000Z")},
            {QStringLiteral("updated_at"), QStringLiteral("2024-05-01T08:00:00.000Z")},
            {QStringLiteral("category_uuid"), categoryUuid}};
}

inline QByteArray syncReply(const QString& timestamp, const QJsonArray& entries = {})
{
    const QJsonObject body{{QStringLiteral("new_sync_timestamp"), timestamp},
                           {QStringLiteral("password_changes"), entries},
                           {QStringLiteral("category_changes"), QJsonArray()}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

} // namespace CloudTest
