#include "transfer/foreign_formats.h"

#include "protocol/timestamps.h"

#include <QUrl>

#include <algorithm>
#include <array>

using namespace Qt::StringLiterals;

namespace {

const QString kNotALogin = u"Ignorada por no ser un inicio de sesión (es de tipo '%1')."_s;
const QString kSecureNote = u"Ignorada por ser una nota segura, no un inicio de sesión."_s;
const QString kCustomFields = u"Campos personalizados:"_s;
const QString kOtherUsername = u"Otro usuario: "_s;

// Times before this are no export's: a column of small numbers is something else.
constexpr qint64 kEarliestSeconds = 631152000; // 1990-01-01
constexpr qint64 kLatestSeconds = 4102444800;  // 2100-01-01

bool isNameBoundary(QChar c)
{
    return c.isSpace() || c == QChar(0xFEFF) || c == u'"' || c == u'\'';
}

bool isLoginRow(const ForeignRow& row)
{
    // A record of one empty cell is an empty line.
    return !(row.table.cellCount(row.record) == 1 && row.table.cell(row.record, 0).isEmpty());
}

ForeignLogin blankLogin()
{
    ForeignLogin login;
    login.blank = true;
    return login;
}

ForeignLogin mapChromium(const ForeignRow& row)
{
    ForeignLogin login;
    login.url = row.cell(u"url");
    login.site = row.cell(u"name");
    if (login.site.isEmpty())
        login.site = ForeignFields::hostOf(login.url);
    login.username = row.cell(u"username");
    login.password = row.cell(u"password");
    login.notes = row.cell(u"note");
    return login;
}

ForeignLogin mapFirefox(const ForeignRow& row)
{
    ForeignLogin login;
    login.url = row.cell(u"url");
    login.site = ForeignFields::hostOf(login.url);
    login.username = row.cell(u"username");
    login.password = row.cell(u"password");
    login.createdUs = ForeignFields::fromMilliseconds(row.cell(u"timecreated"));
    login.updatedUs = ForeignFields::fromMilliseconds(row.cell(u"timepasswordchanged"));
    return login;
}

ForeignLogin mapBitwarden(const ForeignRow& row)
{
    ForeignLogin login;
    const QString type = row.cell(u"type").trimmed();
    if (!type.isEmpty() && type.compare(u"login"_s, Qt::CaseInsensitive) != 0) {
        login.skipReason = kNotALogin.arg(type);
        return login;
    }
    login.category = row.cell(u"folder");
    login.site = row.cell(u"name");
    login.notes = row.cell(u"notes");
    const QString fields = row.cell(u"fields");
    if (!fields.trimmed().isEmpty())
        login.appendNote(kCustomFields + u'\n' + fields);
    login.url = ForeignFields::firstUrl(row.cell(u"login_uri"));
    login.username = row.cell(u"login_username");
    login.password = row.cell(u"login_password");
    login.totp = row.cell(u"login_totp");
    return login;
}

ForeignLogin mapKeePassXc(const ForeignRow& row)
{
    ForeignLogin login;
    // The first part of the path is the database's root group, which is no category.
    const QString group = row.cell(u"group");
    const qsizetype slash = group.indexOf(u'/');
    if (slash >= 0)
        login.category = ForeignFields::lastPathPart(group.mid(slash + 1));
    login.site = row.cell(u"title");
    login.username = row.cell(u"username");
    login.password = row.cell(u"password");
    login.url = row.cell(u"url");
    login.notes = row.cell(u"notes");
    login.totp = row.cell(u"totp");
    login.createdUs = ForeignFields::fromIso(row.cell(u"created"));
    login.updatedUs = ForeignFields::fromIso(row.cell(u"last modified"));
    return login;
}

ForeignLogin mapOnePassword(const ForeignRow& row)
{
    ForeignLogin login;
    login.site = row.cell(u"title");
    login.url = row.cell(u"url");
    login.username = row.cell(u"username");
    login.password = row.cell(u"password");
    login.totp = row.cell(u"otpauth");
    login.notes = row.cell(u"notes");
    const QString tags = row.cell(u"tags");
    login.category = ForeignFields::firstPart(tags, u",;");
    return login;
}

ForeignLogin mapLastPass(const ForeignRow& row)
{
    ForeignLogin login;
    login.url = row.cell(u"url");
    if (login.url.trimmed() == u"http://sn"_s) {
        login.skipReason = kSecureNote;
        return login;
    }
    login.site = row.cell(u"name");
    login.username = row.cell(u"username");
    login.password = row.cell(u"password");
    login.totp = row.cell(u"totp");
    login.notes = row.cell(u"extra");
    login.category = ForeignFields::lastPathPart(row.cell(u"grouping"));
    return login;
}

ForeignLogin mapApple(const ForeignRow& row)
{
    ForeignLogin login;
    login.site = row.cell(u"title");
    login.url = row.cell(u"url");
    login.username = row.cell(u"username");
    login.password = row.cell(u"password");
    login.notes = row.cell(u"notes");
    login.totp = row.cell(u"otpauth");
    return login;
}

ForeignLogin mapProton(const ForeignRow& row)
{
    ForeignLogin login;
    // Newer exports name each item's type; older ones hold logins only.
    const QString type = row.cell(u"type").trimmed();
    if (!type.isEmpty() && type.compare(u"login"_s, Qt::CaseInsensitive) != 0) {
        login.skipReason = kNotALogin.arg(type);
        return login;
    }
    login.site = row.cell(u"name");
    login.url = ForeignFields::firstUrl(row.cell(u"url"));
    login.username = row.cell(u"username");
    if (login.username.isEmpty())
        login.username = row.cell(u"email");
    login.password = row.cell(u"password");
    login.notes = row.cell(u"note");
    login.totp = row.cell(u"totp");
    login.category = row.cell(u"vault");
    login.createdUs = ForeignFields::fromSeconds(row.cell(u"createtime"));
    login.updatedUs = ForeignFields::fromSeconds(row.cell(u"modifytime"));
    return login;
}

ForeignLogin mapDashlane(const ForeignRow& row)
{
    ForeignLogin login;
    login.site = row.cell(u"title");
    login.username = row.cell(u"username");
    login.password = row.cell(u"password");
    login.notes = row.cell(u"note");
    login.url = row.cell(u"url");
    login.category = row.cell(u"category");
    login.totp = row.cell(u"otpsecret");
    // The vault has one user name per entry: the others stay in the notes.
    for (const QStringView other : {u"username2", u"username3"}) {
        const QString name = row.cell(other);
        if (!name.isEmpty())
            login.appendNote(kOtherUsername + name);
    }
    return login;
}

template <ForeignLogin (*Map)(const ForeignRow&)> ForeignLogin skippingBlankLines(const ForeignRow& row)
{
    return isLoginRow(row) ? Map(row) : blankLogin();
}

const std::array<ForeignCsvFormat, 9>& formats()
{
    static const std::array<ForeignCsvFormat, 9> table = {{
        {u"Chrome, Edge u otro navegador basado en Chromium"_s,
         {u"name", u"url", u"username", u"password"},
         {u"note"},
         skippingBlankLines<mapChromium>},
        {u"Firefox"_s,
         {u"url", u"username", u"password", u"httprealm", u"formactionorigin"},
         {u"guid", u"timecreated", u"timelastused", u"timepasswordchanged"},
         skippingBlankLines<mapFirefox>},
        {u"Bitwarden (CSV)"_s,
         {u"type", u"name", u"login_uri", u"login_username", u"login_password"},
         {u"folder", u"favorite", u"notes", u"fields", u"reprompt", u"login_totp"},
         skippingBlankLines<mapBitwarden>},
        {u"KeePassXC"_s,
         {u"group", u"title", u"username", u"password"},
         {u"url", u"notes", u"totp", u"icon", u"last modified", u"created"},
         skippingBlankLines<mapKeePassXc>},
        {u"1Password"_s,
         {u"title", u"username", u"password", u"tags", u"archived"},
         {u"url", u"otpauth", u"favorite", u"notes"},
         skippingBlankLines<mapOnePassword>},
        {u"LastPass"_s,
         {u"url", u"username", u"password", u"extra", u"name", u"grouping"},
         {u"totp", u"fav"},
         skippingBlankLines<mapLastPass>},
        {u"Contraseñas de Apple / Safari"_s,
         {u"title", u"url", u"username", u"password"},
         {u"notes", u"otpauth"},
         skippingBlankLines<mapApple>},
        {u"Proton Pass"_s,
         {u"name", u"url", u"email", u"username", u"password", u"vault"},
         {u"type", u"note", u"totp", u"createtime", u"modifytime"},
         skippingBlankLines<mapProton>},
        {u"Dashlane"_s,
         {u"username", u"username2", u"title", u"password"},
         {u"username3", u"note", u"url", u"category", u"otpsecret"},
         skippingBlankLines<mapDashlane>},
    }};
    return table;
}

std::optional<qint64> fromCount(const QString& text, qint64 unitsPerSecond)
{
    bool ok = false;
    const qint64 count = text.trimmed().toLongLong(&ok);
    if (!ok || count < kEarliestSeconds * unitsPerSecond || count > kLatestSeconds * unitsPerSecond)
        return std::nullopt;
    return count * (1000000 / unitsPerSecond);
}

} // namespace

void ForeignLogin::appendNote(const QString& line)
{
    if (!notes.isEmpty())
        notes += u'\n';
    notes += line;
}

QString ForeignCsvFormat::normalisedName(QStringView cell)
{
    qsizetype first = 0;
    qsizetype last = cell.size();
    while (first < last && isNameBoundary(cell[first]))
        ++first;
    while (last > first && isNameBoundary(cell[last - 1]))
        --last;
    return cell.sliced(first, last - first).toString().toLower();
}

ForeignCsvFormat::Columns ForeignCsvFormat::columnsOf(const QStringList& headerCells)
{
    Columns columns;
    for (qsizetype i = 0; i < headerCells.size(); ++i) {
        const QString name = normalisedName(headerCells.at(i));
        if (!columns.contains(name))
            columns.insert(name, i);
    }
    return columns;
}

const ForeignCsvFormat* ForeignCsvFormat::detect(const QStringList& headerCells)
{
    const Columns columns = columnsOf(headerCells);
    const ForeignCsvFormat* best = nullptr;
    qsizetype bestKnown = 0;
    for (const ForeignCsvFormat& format : formats()) {
        const auto present = [&columns](QStringView name) { return columns.contains(name.toString()); };
        if (!std::all_of(format.required.cbegin(), format.required.cend(), present))
            continue;
        const qsizetype known =
            format.required.size() + std::count_if(format.optional.cbegin(), format.optional.cend(), present);
        if (known > bestKnown) {
            best = &format;
            bestKnown = known;
        }
    }
    return best;
}

QStringList ForeignCsvFormat::names()
{
    QStringList names;
    for (const ForeignCsvFormat& format : formats())
        names.append(format.name);
    return names;
}

QString ForeignRow::cell(QStringView name) const
{
    const auto found = columns.constFind(name.toString());
    if (found == columns.cend() || *found >= table.cellCount(record))
        return QString();
    return table.cell(record, *found).toString();
}

namespace ForeignFields {

QString hostOf(const QString& url)
{
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty())
        return QString();
    const QUrl parsed(trimmed.contains(u"://"_s) ? trimmed : u"https://"_s + trimmed);
    return parsed.host();
}

QString firstPart(const QString& text, QStringView separators)
{
    const auto end = std::find_if(text.cbegin(), text.cend(), [separators](QChar c) { return separators.contains(c); });
    return QStringView(text).first(end - text.cbegin()).trimmed().toString();
}

QString firstUrl(const QString& cell)
{
    return firstPart(cell, u",\n");
}

QString lastPathPart(const QString& path)
{
    QStringView rest(path);
    while (!rest.isEmpty()) {
        const qsizetype cut = std::max(rest.lastIndexOf(u'/'), rest.lastIndexOf(u'\\'));
        const QStringView part = rest.sliced(cut + 1).trimmed();
        if (!part.isEmpty())
            return part.toString();
        if (cut < 0)
            break;
        rest = rest.first(cut);
    }
    return QString();
}

std::optional<qint64> fromMilliseconds(const QString& text)
{
    return fromCount(text, 1000);
}

std::optional<qint64> fromSeconds(const QString& text)
{
    return fromCount(text, 1);
}

std::optional<qint64> fromIso(const QString& text)
{
    if (text.trimmed().isEmpty())
        return std::nullopt;
    return parseIsoTimestampMicros(text.trimmed());
}

} // namespace ForeignFields
