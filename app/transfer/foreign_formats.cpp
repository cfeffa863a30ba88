/*
 * Recognises another program's CSV export by its header row and turns its records into logins.
 * detect() compares the header with a static table of formats and returns a pointer into it; map()
 * then copies the cells named by the chosen format's columns and hands the login to that format's
 * adjust function, if it has one. The adjust functions therefore find the plain fields already
 * filled in, refine them in place and fetch further cells by name through the row. The
 * ForeignFields helpers do the cutting of addresses and paths and bring times to microseconds
 * since the epoch.
 */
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

// Upper limit for counted times. Together with the lower one it also keeps fromCount() from
// overflowing: the largest result is about 4.1e15 microseconds, far below the qint64 limit.
constexpr qint64 kLatestSeconds = 4102444800; // 2100-01-01

bool isNameBoundary(QChar c)
{
    // The byte-order mark is listed on its own because isSpace() does not count it as white space;
    // left in place, it would keep the first header name from matching.
    return c.isSpace() || c == QChar(0xFEFF) || c == u'"' || c == u'\'';
}

// What the columns alone do not say, format by format.

void chromium(ForeignLogin& login, const ForeignRow&)
{
    // The name given in the file wins; the host only fills in for an empty one.
    if (login.site.isEmpty())
        login.site = ForeignFields::hostOf(login.url);
}

void firefox(ForeignLogin& login, const ForeignRow& row)
{
    // This format has no site column, so the host is the only source. An address without a host
    // leaves the site empty, and the import planner then puts in its fallback.
    login.site = ForeignFields::hostOf(login.url);
    login.createdUs = ForeignFields::fromMilliseconds(row.cell(u"timecreated"));
    login.updatedUs = ForeignFields::fromMilliseconds(row.cell(u"timepasswordchanged"));
}

// Exports that hold more than logins name each item's type (Proton Pass only in newer versions).
bool skipUnlessLogin(ForeignLogin& login, const ForeignRow& row)
{
    // cell() also returns an empty text when the column is missing, so a file without a type
    // column passes as all logins.
    const QString type = row.cell(u"type").trimmed();
    if (type.isEmpty() || type.compare(u"login"_s, Qt::CaseInsensitive) == 0)
        return false;
    login.skipReason = kNotALogin.arg(type);
    return true;
}

void bitwarden(ForeignLogin& login, const ForeignRow& row)
{
    // The fields map() has already copied stay in the login. The planner looks at skipReason
    // before it looks at them, so the remaining steps can be left out.
    if (skipUnlessLogin(login, row))
        return;
    login.url = ForeignFields::firstUrl(login.url);
    const QString fields = row.cell(u"fields");
    // Trimming serves only the test; the note gets the cell as written, under its own heading
    // line.
    if (!fields.trimmed().isEmpty())
        login.appendNote(kCustomFields + u'\n' + fields);
}

void keePassXc(ForeignLogin& login, const ForeignRow& row)
{
    // The first part of the group path is the database's root group, which is no category.
    const QString group = row.cell(u"group");
    const qsizetype slash = group.indexOf(u'/');
    // "Root/Trabajo/Correo" loses "Root/" here and gives "Correo". An entry directly in "Root" has
    // no slash and stays without a category.
    if (slash >= 0)
        login.category = ForeignFields::lastPathPart(group.mid(slash + 1));
    login.createdUs = ForeignFields::fromIso(row.cell(u"created"));
    login.updatedUs = ForeignFields::fromIso(row.cell(u"last modified"));
}

void onePassword(ForeignLogin& login, const ForeignRow&)
{
    // map() has put the whole tags cell into the category: "Trabajo;Banco" becomes "Trabajo".
    login.category = ForeignFields::firstPart(login.category, u",;"); // the first tag
}

void lastPass(ForeignLogin& login, const ForeignRow&)
{
    // LastPass writes this address for secure notes. The whole cell is compared, so a real address
    // that merely begins with it is still a login.
    if (login.url.trimmed() == u"http://sn"_s) {
        login.skipReason = kSecureNote;
        return;
    }
    login.category = ForeignFields::lastPathPart(login.category);
}

void proton(ForeignLogin& login, const ForeignRow& row)
{
    if (skipUnlessLogin(login, row))
        return;
    // The email stands in only when the user name is empty.
    if (login.username.isEmpty())
        login.username = row.cell(u"email");
    login.url = ForeignFields::firstUrl(login.url);
    // These columns count seconds, Firefox's count milliseconds. Mixing them up loses the time:
    // 1700000000 read as milliseconds is below the lower limit of 631152000000 and gives nullopt.
    login.createdUs = ForeignFields::fromSeconds(row.cell(u"createtime"));
    login.updatedUs = ForeignFields::fromSeconds(row.cell(u"modifytime"));
}

void dashlane(ForeignLogin& login, const ForeignRow& row)
{
    // The vault has one user name per entry: the others stay in the notes.
    for (const QStringView other : {u"username2", u"username3"}) {
        const QString name = row.cell(other);
        if (!name.isEmpty())
            login.appendNote(kOtherUsername + name);
    }
}

// The names must be spelled as normalisedName() returns them, in lower case, or they can never
// match. The order matters for ties, since detect() keeps the earlier format. The table is static
// because detect() hands out pointers to its elements.
const std::array<ForeignCsvFormat, 9>& formats()
{
    // Columns: site, url, username, password, notes, category, one-time secret.
    static const std::array<ForeignCsvFormat, 9> table = {{
        {u"Chrome, Edge u otro navegador basado en Chromium"_s,
         {u"name", u"url", u"username", u"password"},
         {u"note"},
         {u"name", u"url", u"username", u"password", u"note", {}, {}},
         chromium},
        {u"Firefox"_s,
         {u"url", u"username", u"password", u"httprealm", u"formactionorigin"},
         {u"guid", u"timecreated", u"timelastused", u"timepasswordchanged"},
         {{}, u"url", u"username", u"password", {}, {}, {}},
         firefox},
        {u"Bitwarden (CSV)"_s,
         {u"type", u"name", u"login_uri", u"login_username", u"login_password"},
         {u"folder", u"favorite", u"notes", u"fields", u"reprompt", u"login_totp"},
         {u"name", u"login_uri", u"login_username", u"login_password", u"notes", u"folder", u"login_totp"},
         bitwarden},
        {u"KeePassXC"_s,
         {u"group", u"title", u"username", u"password"},
         {u"url", u"notes", u"totp", u"icon", u"last modified", u"created"},
         {u"title", u"url", u"username", u"password", u"notes", {}, u"totp"},
         keePassXc},
        {u"1Password"_s,
         {u"title", u"username", u"password", u"tags", u"archived"},
         {u"url", u"otpauth", u"favorite", u"notes"},
         {u"title", u"url", u"username", u"password", u"notes", u"tags", u"otpauth"},
         onePassword},
        {u"LastPass"_s,
         {u"url", u"username", u"password", u"extra", u"name", u"grouping"},
         {u"totp", u"fav"},
         {u"name", u"url", u"username", u"password", u"extra", u"grouping", u"totp"},
         lastPass},
        {u"Contraseñas de Apple / Safari"_s,
         {u"title", u"url", u"username", u"password"},
         {u"notes", u"otpauth"},
         {u"title", u"url", u"username", u"password", u"notes", {}, u"otpauth"},
         nullptr},
        {u"Proton Pass"_s,
         {u"name", u"url", u"email", u"username", u"password", u"vault"},
         {u"type", u"note", u"totp", u"createtime", u"modifytime"},
         {u"name", u"url", u"username", u"password", u"note", u"vault", u"totp"},
         proton},
        {u"Dashlane"_s,
         {u"username", u"username2", u"title", u"password"},
         {u"username3", u"note", u"url", u"category", u"otpsecret"},
         {u"title", u"url", u"username", u"password", u"note", u"category", u"otpsecret"},
         dashlane},
    }};
    return table;
}

// Turns a count of seconds (1 per second) or milliseconds (1000 per second) into microseconds.
// With 1000, "1700000000000" lies between 631152000000 and 4102444800000 and is multiplied by
// 1000. unitsPerSecond must divide 1000000 evenly, or the factor is cut short.
std::optional<qint64> fromCount(const QString& text, qint64 unitsPerSecond)
{
    bool ok = false;
    const qint64 count = text.trimmed().toLongLong(&ok);
    // Text that is no whole number, an empty cell included, leaves ok false. The range is tested
    // before the multiplication below, which could otherwise overflow.
    if (!ok || count < ForeignFields::kEarliestSeconds * unitsPerSecond || count > kLatestSeconds * unitsPerSecond)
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

ForeignLogin ForeignCsvFormat::map(const ForeignRow& row) const
{
    ForeignLogin login;
    // A record of one empty cell is an empty line.
    if (row.table.cellCount(row.record) == 1 && row.table.cell(row.record, 0).isEmpty()) {
        login.blank = true;
        return login;
    }
    const std::pair<QStringView, QString ForeignLogin::*> fields[] = {
        {columns.site, &ForeignLogin::site},         {columns.url, &ForeignLogin::url},
        {columns.username, &ForeignLogin::username}, {columns.password, &ForeignLogin::password},
        {columns.notes, &ForeignLogin::notes},       {columns.category, &ForeignLogin::category},
        {columns.totp, &ForeignLogin::totp},
    };
    for (const auto& [column, field] : fields) {
        // An empty column name must not be looked up: columnsOf() also records a blank header
        // cell, under the empty name, and its contents would land in a field this format does not
        // have.
        if (!column.isEmpty())
            login.*field = row.cell(column);
    }
    // Comes after the copying, because the adjust functions read and rewrite the copied fields. A
    // format whose columns say everything has a null pointer here.
    if (adjust)
        adjust(login, row);
    return login;
}

QString ForeignCsvFormat::normalisedName(QStringView cell)
{
    qsizetype first = 0;
    qsizetype last = cell.size();
    // Both loops also stop where the two ends meet, so a cell of nothing but blanks and quotes
    // gives an empty name.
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
        // insert() would replace an earlier position, hence the test: in "url,name,url" the name
        // url stays at 0.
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
        // Counting optional names separates formats whose required names overlap. The header
        // "title,url,username,password,notes,tags,archived,otpauth" fits Apple with 4 + 2 = 6
        // names and 1Password with 5 + 3 = 8, so 1Password is chosen.
        const qsizetype known =
            format.required.size() + std::count_if(format.optional.cbegin(), format.optional.cend(), present);
        // Strictly greater, so of two formats with the same count the one earlier in the table
        // stays.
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
    // A record may have fewer cells than the header, so a known column can still lie beyond its
    // end.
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
    // Without a scheme QUrl would take "example.com/login" for a relative path and find no host in
    // it.
    const QUrl parsed(trimmed.contains(u"://"_s) ? trimmed : u"https://"_s + trimmed);
    return parsed.host();
}

QString firstPart(const QString& text, QStringView separators)
{
    // Without a separator the search ends at the end of the text and the whole of it is returned.
    // Text that starts with a separator gives an empty part.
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
        // Takes the later of the two kinds of slash. With neither left, cut is -1 and the part is
        // all that remains.
        const qsizetype cut = std::max(rest.lastIndexOf(u'/'), rest.lastIndexOf(u'\\'));
        const QStringView part = rest.sliced(cut + 1).trimmed();
        if (!part.isEmpty())
            return part.toString();
        if (cut < 0)
            break;
        // Drops the empty part together with its slash: "Trabajo/Correo/" goes on as
        // "Trabajo/Correo" and gives "Correo". The rest gets shorter on each pass, so the loop
        // ends.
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
    // Unlike fromCount(), this applies no limits of its own; the planner judges the result against
    // its range.
    return parseIsoTimestampMicros(text.trimmed());
}

} // namespace ForeignFields
