/*
 * Turns the bytes of a JSON export into ForeignLogin entries in two stages: checks on the whole
 * document that can refuse it, then a pass over its items. Folder names are gathered before that
 * pass, because readItem resolves an item's folder id against them. The typed getters throw
 * WrongKind for a value of an unexpected kind, and read catches it around a single item, so a
 * malformed item costs only itself and still takes its place in the result.
 */
#include "transfer/bitwarden_json.h"

#include "transfer/foreign_formats.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <optional>

using namespace Qt::StringLiterals;

namespace {

const QString kInvalidJson =
    u"El archivo no es un JSON válido (error cerca del carácter %1). No se ha importado nada."_s;
const QString kTooDeep =
    u"El archivo JSON tiene demasiados niveles anidados para ser una exportación. No se ha importado nada."_s;
const QString kNotBitwarden =
    u"El archivo JSON no es una exportación de Bitwarden: le falta la lista de elementos (\"items\"). No se ha importado nada."_s;
const QString kEncrypted =
    u"Esta exportación de Bitwarden está cifrada y no se puede leer. Expórtala de nuevo en formato .json sin cifrar."_s;
const QString kMalformedItem = u"Ignorado por tener un formato incorrecto."_s;
const QString kNotALogin = u"Ignorado por no ser un inicio de sesión (%1)."_s;
const QString kCustomFields = u"Campos personalizados:"_s;

constexpr int kLoginType = 1;

// Wording for the skip reason; a number without a name of its own is shown as it is, so 9 gives
// "tipo 9".
QString typeName(int type)
{
    switch (type) {
    case 2:
        return u"nota segura"_s;
    case 3:
        return u"tarjeta"_s;
    case 4:
        return u"identidad"_s;
    case 5:
        return u"clave SSH"_s;
    default:
        return u"tipo %1"_s.arg(type);
    }
}

// Values of the wrong kind end the item: the caller turns this into the item's skip reason.
struct WrongKind
{
};

// A text field: absent or null reads as empty; anything but text is wrong.
QString text(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return QString();
    if (!value.isString())
        throw WrongKind{};
    return value.toString();
}

// Thanks to the empty object, an item of the login type without "login" details still becomes an
// entry, with empty username, password and totp.
QJsonObject objectOrEmpty(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return QJsonObject();
    if (!value.isObject())
        throw WrongKind{};
    return value.toObject();
}

QJsonArray arrayOrEmpty(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return QJsonArray();
    if (!value.isArray())
        throw WrongKind{};
    return value.toArray();
}

// A custom field's value: text, or the number or true/false some exports write for a boolean field.
QString fieldValue(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? u"true"_s : u"false"_s;
    if (value.isDouble())
        return QString::number(value.toDouble());
    if (value.isNull() || value.isUndefined())
        return QString();
    throw WrongKind{};
}

// Has two ways to turn an item down: another item type returns normally with skipReason set, while
// a value of the wrong kind throws WrongKind and the half-filled login is lost.
ForeignLogin readItem(const QJsonValue& value, const QHash<QString, QString>& folders)
{
    ForeignLogin login;
    if (!value.isObject())
        throw WrongKind{};
    const QJsonObject item = value.toObject();
    const QJsonValue type = item.value("type"_L1);
    if (!type.isDouble())
        throw WrongKind{};
    // toInt gives 0 for a number that is not whole, so a type of 1.5 is skipped as "tipo 0" rather
    // than taken for a login.
    if (type.toInt() != kLoginType) {
        login.skipReason = kNotALogin.arg(typeName(type.toInt()));
        return login;
    }

    login.site = text(item, "name"_L1);
    login.notes = text(item, "notes"_L1);
    const QString folderId = text(item, "folderId"_L1);
    // An id that is not among the folders gives an empty category, not an error.
    if (!folderId.isEmpty())
        login.category = folders.value(folderId);

    const QJsonObject details = objectOrEmpty(item, "login"_L1);
    login.username = text(details, "username"_L1);
    login.password = text(details, "password"_L1);
    login.totp = text(details, "totp"_L1);
    // The first address that is not blank wins: "  ", " a " and "b" give "a". Later ones are still
    // read, so a wrong kind among them ends the item too.
    for (const QJsonValue& uri : arrayOrEmpty(details, "uris"_L1)) {
        if (!uri.isObject())
            throw WrongKind{};
        const QString address = text(uri.toObject(), "uri"_L1);
        if (login.url.isEmpty() && !address.trimmed().isEmpty())
            login.url = address.trimmed();
    }

    QStringList fieldLines;
    for (const QJsonValue& field : arrayOrEmpty(item, "fields"_L1)) {
        if (!field.isObject())
            throw WrongKind{};
        const QJsonObject object = field.toObject();
        // A field "PIN" with the number 42 gives the line "PIN: 42"; with null it gives "PIN: "
        // and the name is kept.
        fieldLines.append(text(object, "name"_L1) + u": "_s + fieldValue(object.value("value"_L1)));
    }
    // All fields go in as one block, so the heading appears once, and not at all for an item
    // without fields.
    if (!fieldLines.isEmpty())
        login.appendNote(kCustomFields + u'\n' + fieldLines.join(u'\n'));

    login.createdUs = ForeignFields::fromIso(text(item, "creationDate"_L1));
    login.updatedUs = ForeignFields::fromIso(text(item, "revisionDate"_L1));
    return login;
}

} // namespace

namespace BitwardenJson {

Contents read(const QByteArray& json)
{
    Contents contents;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // Tested before the general error below, which would also match and report a position instead
    // of the nesting.
    if (error.error == QJsonParseError::DeepNesting) {
        contents.refusal = kTooDeep;
        return contents;
    }
    if (error.error != QJsonParseError::NoError) {
        contents.refusal = kInvalidJson.arg(error.offset);
        return contents;
    }
    const QJsonObject root = document.object();
    // Comes before the test for "items", so that an encrypted export without a readable list is
    // reported as encrypted. A flag that is absent or not a boolean counts as false; a document
    // that is no object gives an empty root and is refused by the next test.
    if (root.value("encrypted"_L1).toBool() || root.value("passwordProtected"_L1).toBool()) {
        contents.refusal = kEncrypted;
        return contents;
    }
    if (!document.isObject() || !root.value("items"_L1).isArray()) {
        contents.refusal = kNotBitwarden;
        return contents;
    }

    // Folder id → name. A folder entry of the wrong shape is left out: its items go uncategorised.
    QHash<QString, QString> folders;
    // A missing or wrongly shaped list reads as an empty array and refuses nothing. If an id
    // occurs twice, the later name replaces the earlier one.
    const QJsonValue folderList = root.value("folders"_L1);
    for (const QJsonValue& folder : folderList.toArray()) {
        const QJsonValue id = folder.toObject().value("id"_L1);
        const QJsonValue name = folder.toObject().value("name"_L1);
        if (id.isString() && name.isString())
            folders.insert(id.toString(), name.toString());
    }

    const QJsonArray items = root.value("items"_L1).toArray();
    contents.items.reserve(std::size_t(items.size()));
    for (const QJsonValue& item : items) {
        try {
            contents.items.push_back(readItem(item, folders));
        } catch (const WrongKind&) {
            // Starts from a fresh entry, so nothing read before the error reaches the result.
            ForeignLogin skipped;
            skipped.skipReason = kMalformedItem;
            contents.items.push_back(std::move(skipped));
        }
    }
    return contents;
}

} // namespace BitwardenJson
