#pragma once

#include <array>

// The keys of the change records that devices and the sync server exchange, in wire order.
namespace ChangeRecordKeys {

inline constexpr auto kId = "id";
inline constexpr auto kUuid = "uuid";
inline constexpr auto kSite = "site";
inline constexpr auto kUsername = "username";
inline constexpr auto kPassword = "password";
inline constexpr auto kNotes = "notes";
inline constexpr auto kUrl = "url";
// The entry's one-time code secret (an otpauth:// URI), encrypted like the other texts; may be null.
inline constexpr auto kTotp = "totp";
inline constexpr auto kName = "name";
inline constexpr auto kIconName = "icon_name";
inline constexpr auto kIsDeleted = "is_deleted";
inline constexpr auto kCreatedAt = "created_at";
inline constexpr auto kUpdatedAt = "updated_at";
inline constexpr auto kCategoryUuid = "category_uuid";

// An entry record: no local keys, "is_deleted" a boolean, the category by its uuid.
// A record without "totp" comes from a device or server that does not know the field: it leaves the
// stored secret as it is.
inline constexpr std::array kEntryKeys = {kUuid, kSite,      kUsername,  kPassword,  kNotes,       kUrl,
                                          kTotp, kIsDeleted, kCreatedAt, kUpdatedAt, kCategoryUuid};

// A category record as a device sends it: the row in table order, "is_deleted" the integer 0 or 1.
inline constexpr std::array kCategoryKeys = {kId, kUuid, kName, kIconName, kIsDeleted, kCreatedAt, kUpdatedAt};
// A category record as the server keeps and returns it: the same without the device's local "id",
// "is_deleted" a boolean.
inline constexpr std::array kKeptCategoryKeys = {kUuid, kName, kIconName, kIsDeleted, kCreatedAt, kUpdatedAt};

// The synchronisation payload and its reply.
inline constexpr auto kLastSyncTimestamp = "last_sync_timestamp";
inline constexpr auto kPasswordChanges = "password_changes";
inline constexpr auto kCategoryChanges = "category_changes";
inline constexpr auto kNewSyncTimestamp = "new_sync_timestamp";
// Paging: the most records a device takes in one reply, and whether the server holds more.
inline constexpr auto kPageSize = "page_size";
inline constexpr auto kHasMore = "has_more";

// Every signed request body states the protocol version of the device that sends it (see
// ApiProtocol::kProtocolVersion); a body without it comes from a device of version 1.
inline constexpr auto kProtocolVersion = "protocol_version";

// The registration payload and the setup information.
inline constexpr auto kDeviceId = "device_id";
inline constexpr auto kMasterKeySalt = "master_key_salt";
inline constexpr auto kVerificationHash = "verification_hash";
inline constexpr auto kDeviceName = "device_name";
inline constexpr auto kDeviceOs = "device_os";
// The account's key generation: 1 for the vault's first key, one more at every change of the
// master password. Setup information names it; a synchronisation names the one the device is on.
inline constexpr auto kKeyGeneration = "key_generation";

// A key move: its identifier (chosen by the device), the number of records it holds, and the
// reply to a stored page.
inline constexpr auto kMoveId = "move_id";
inline constexpr auto kPasswordCount = "password_count";
inline constexpr auto kCategoryCount = "category_count";
inline constexpr auto kStored = "stored";

// An error reply: {"error": {"code": <number>, "message": <text>}}.
inline constexpr auto kError = "error";
inline constexpr auto kCode = "code";
inline constexpr auto kMessage = "message";

} // namespace ChangeRecordKeys
