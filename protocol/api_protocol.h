#pragma once

#include <QByteArray>
#include <QString>

#include <array>

// What client and server agree on: paths, header names, error codes and the request signature.
namespace ApiProtocol {

inline constexpr auto kSetupInfoPath = "/vazuzizadaz/api/setup-info";
inline constexpr auto kRegisterDevicePath = "/vazuzizadaz/api/device/register";
inline constexpr auto kSyncPath = "/vazuzizadaz/api/sync";
// Moving the account's vault to a new master key: the re-encrypted records go up in pages, then
// one commit makes them and the new salt and verification hash current together.
inline constexpr auto kKeyMoveUploadPath = "/vazuzizadaz/api/key/upload";
inline constexpr auto kKeyMoveCommitPath = "/vazuzizadaz/api/key/commit";

// Header names as they go out on the wire (HTTP compares them without regard to case).
inline constexpr auto kHeaderContentType = "content-type";
inline constexpr auto kHeaderAuthToken = "auth-token";
inline constexpr auto kHeaderDeviceId = "device-id";
inline constexpr auto kHeaderTimestamp = "x-request-timestamp";
inline constexpr auto kHeaderSignature = "x-request-signature";

// The TLS key exchanges a device offers, by OpenSSL short name, in the order offered; the first
// one's key share goes out with the greeting. The machine's OpenSSL settings may put P-384 first,
// whose key share and exchange cost both ends about twenty times as much as X25519's on every new
// connection; the rest stay for servers that take only NIST curves.
inline constexpr std::array<const char*, 4> kTlsGroups{"X25519", "prime256v1", "secp384r1", "secp521r1"};

// The protocol a device speaks, stated in the body of every signed request. 1: the first one
// (stated by no key at all); 2: entries carry their one-time code secret ("totp").
inline constexpr int kProtocolVersion = 2;

inline constexpr auto kDeviceRevokedBody = "Device has been revoked";
inline constexpr auto kRemoteWipeCode = "REMOTE_WIPE_REQUESTED";

enum ErrorCode : int {
    kInvalidRequest = 1001,
    kInvalidToken = 2001,
    kRemoteWipe = 3002,
    // The account has moved to a newer key generation than the request names (409).
    kKeyGenerationChanged = 4001,
    // The vault changed on the server after the moving device's last synchronisation (409).
    kVaultChangedDuringMove = 4002,
    // The key move does not hold every record the server keeps (409).
    kKeyMoveIncomplete = 4003,
    // The device speaks a protocol that does not carry a field the account's records hold, so its
    // writes would lose it (409).
    kClientOutdated = 4004,
    kVaultConflict = 5001,
    kDeviceOfAnotherAccount = 5002,
    kUnexpected = 9999,
};

// The text that is signed: the request time, ":", the body bytes exactly as sent.
QByteArray signedText(const QString& timestamp, const QByteArray& body);

// base64(HMAC-SHA-256(key = UTF-8 of the token, data = signedText)): 44 characters.
QString signature(const QString& token, const QString& timestamp, const QByteArray& body);

} // namespace ApiProtocol
