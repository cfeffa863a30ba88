/*
 * Decides for each login of a foreign file whether it is added, counted as a duplicate or skipped,
 * and collects the outcome in an ImportPreview. add() must be called in file order: the sets of
 * fingerprints and categories grow with each accepted login, and later ones are judged against
 * them. Every login that is not blank yields one row plan, so toAdd, duplicates and skipped
 * together make up totalRows. take() moves the preview out and so belongs after the last add().
 */
#include "transfer/foreign_import.h"

#include "crypto/secure_memory.h"
#include "crypto/totp.h"
#include "protocol/errors.h"
#include "protocol/timestamps.h"
#include "store/vault_columns.h"
#include "transfer/foreign_formats.h"
#include "utils/case_fold.h"

#include <openssl/sha.h>

#include <array>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

const QString kSiteFallback = u"Importado (sin sitio)"_s;
const QString kNoCredentials = u"Ignorada por no tener usuario ni contraseña."_s;
// The masculine form, to agree with "Elemento"; the one above agrees with "Fila".
const QString kNoCredentialsItem = u"Ignorado por no tener usuario ni contraseña."_s;
const QString kTotpInNotes = u"El código de un solo uso no es válido y se ha guardado en las notas."_s;

constexpr qint64 kEarliestUs = ForeignFields::kEarliestSeconds * 1000000;
// A time up to one day ahead of nowUs is still accepted, which allows for a clock that runs ahead.
constexpr qint64 kFutureSlackUs = 24LL * 3600 * 1000000;

} // namespace

ForeignImportPlanner::ForeignImportPlanner(QString formatName, QStringView rowWord, QSet<QByteArray> vaultEntries,
                                           QSet<QString> vaultCategories, qint64 nowUs)
    : m_entries(std::move(vaultEntries))
    , m_categories(std::move(vaultCategories))
    , m_nowUs(nowUs)
{
    m_preview.formatName = std::move(formatName);
    m_preview.rowWord = rowWord;
}

QByteArray ForeignImportPlanner::fingerprint(const QString& site, const QString& username, const QString& password)
{
    // Lengths first, so that no two different triples hash the same bytes. The input is laid out in
    // a buffer of our own and hashed in one call: a hash object keeps the last block of what it was
    // fed, a password among it, and frees that unwiped. OpenSSL wipes its state.
    const std::array<const QString*, 3> texts{&site, &username, &password};
    QByteArray input;
    // The exact final size: "ab", "" and "c" need 3 * 8 + 2 * 3 = 30 bytes. Were it too small,
    // append() would move the data to a larger block and leave the old one, perhaps with the
    // password, unwiped.
    input.reserve(3 * qsizetype(sizeof(qint64)) + 2 * (site.size() + username.size() + password.size()));
    for (const QString* text : texts) {
        const qint64 length = text->size();
        input.append(reinterpret_cast<const char*>(&length), sizeof length);
        input.append(reinterpret_cast<const char*>(text->utf16()), text->size() * 2);
    }
    QByteArray digest(SHA256_DIGEST_LENGTH, Qt::Uninitialized);
    SHA256(reinterpret_cast<const unsigned char*>(input.constData()), std::size_t(input.size()),
           reinterpret_cast<unsigned char*>(digest.data()));
    secureWipe(input);
    return digest;
}

void ForeignImportPlanner::skip(qsizetype number, const QString& reason)
{
    ImportRowPlan plan;
    plan.number = number;
    plan.skipMessage = importRowMessage(m_preview.rowWord, number, reason);
    m_preview.messages.append(plan.skipMessage);
    ++m_preview.skipped;
    m_preview.rows.push_back(std::move(plan));
}

void ForeignImportPlanner::add(qsizetype number, ForeignLogin login)
{
    if (login.blank)
        return;
    ++m_preview.totalRows;
    // Tested before the credentials, so that a secure note without a user name is reported as a
    // note.
    if (!login.skipReason.isEmpty()) {
        skip(number, login.skipReason);
        return;
    }
    if (login.username.isEmpty() && login.password.isEmpty()) {
        skip(number, m_preview.rowWord == kItemWord ? kNoCredentialsItem : kNoCredentials);
        return;
    }

    ImportRowPlan plan;
    plan.number = number;
    // Must precede the fingerprint, so that a login without a site matches an entry stored under
    // the fallback name.
    if (login.site.isEmpty())
        login.site = kSiteFallback;

    if (!login.totp.trimmed().isEmpty()) {
        // When the secret is refused, the exception comes before the insert, so the plan has no
        // one-time code and the text goes to the notes. The notice waits in the plan until the row
        // is known not to be a duplicate.
        try {
            plan.values.insert(VaultColumns::kTotp, Totp::toUri(Totp::parse(login.totp)));
        } catch (const AppError&) {
            login.appendNote(u"TOTP: "_s + login.totp);
            plan.notice = importRowMessage(m_preview.rowWord, number, kTotpInNotes);
        }
    }

    const QByteArray print = fingerprint(login.site, login.username, login.password);
    if (m_entries.contains(print)) {
        // A fresh plan, because the one begun above may already hold a one-time code or a notice.
        ImportRowPlan duplicate;
        duplicate.number = number;
        duplicate.duplicate = true;
        ++m_preview.duplicates;
        m_preview.rows.push_back(std::move(duplicate));
        return;
    }
    m_entries.insert(print);
    if (!plan.notice.isEmpty())
        m_preview.messages.append(plan.notice);

    const QString category = login.category.trimmed();
    if (!category.isEmpty()) {
        // Only the folded name decides whether a category is new; the plan keeps the row's own
        // spelling. Duplicates have returned by now, so they create no category.
        const QString folded = foldCase(category);
        if (!m_categories.contains(folded)) {
            m_categories.insert(folded);
            m_preview.newCategories.append(category);
        }
        plan.categoryName = category;
    }

    // Times: kept when both make sense; one alone stands for both.
    const auto plausible = [this](std::optional<qint64> us) -> std::optional<qint64> {
        if (us && *us >= kEarliestUs && *us <= m_nowUs + kFutureSlackUs)
            return us;
        return std::nullopt;
    };
    std::optional<qint64> created = plausible(login.createdUs);
    std::optional<qint64> updated = plausible(login.updatedUs);
    // With only an update time of 2021, both become 2021; with creation in 2020 and an update in
    // 2019, the update is raised to 2020. When neither is plausible, the plan carries no times at
    // all.
    if (created || updated) {
        if (!created)
            created = updated;
        if (!updated || *updated < *created)
            updated = created;
        plan.values.insert(VaultColumns::kCreatedAt, formatUtcTimestamp(*created));
        plan.values.insert(VaultColumns::kUpdatedAt, formatUtcTimestamp(*updated));
    }

    // The texts are moved out last, since the fingerprint and the notes needed them until here.
    plan.values.insert(VaultColumns::kSite, std::move(login.site));
    plan.values.insert(VaultColumns::kUsername, std::move(login.username));
    plan.values.insert(VaultColumns::kPassword, std::move(login.password));
    plan.values.insert(VaultColumns::kUrl, std::move(login.url));
    plan.values.insert(VaultColumns::kNotes, std::move(login.notes));
    ++m_preview.toAdd;
    m_preview.rows.push_back(std::move(plan));
}
