// Three computers share one vault through the real server in random histories that a fixed seed
// replays. At each step one of them adds, edits or deletes an entry or a category, two of them
// write one record at the same instant, one puts back an earlier copy of its vault, or one
// synchronises, now and then losing the server's reply or writing while its run is under way;
// their clocks jump back and forth within the minutes the server accepts. Whatever happened, once
// every computer has synchronised in peace, each one holds for every record the version that wins
// among all the versions any of them wrote (the later instant, then the tie text), leaving out
// only those that a vault put back lost before they were ever sent; and so does a computer that
// restores the vault afterwards: no change lost, none brought back. The backend (SQLite or
// PostgreSQL) is chosen when the executable is built.

#include "computer.h"
#include "lossy_relay.h"
#include "server_fixture.h"

#include "crypto/crypto_service.h"
#include "platform/pref_keys.h"
#include "protocol/change_order.h"
#include "protocol/change_record_keys.h"
#include "protocol/timestamps.h"
#include "store/database_helper.h"
#include "sync/sync_service.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QMap>
#include <QRandomGenerator>
#include <QSet>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

namespace Keys = ChangeRecordKeys;
using Kind = ChangeOrder::Kind;

const QString kPassword = QStringLiteral("contraseña maestra");
constexpr int kComputers = 3;
// The server accepts a request whose time is up to five minutes off its own.
constexpr int kMaxClockOffsetMs = 4 * 60 * 1000;
// Rounds of peaceful synchronisation after which every computer must have settled.
constexpr int kSettleRounds = 6;

QString key(const char* name)
{
    return QString::fromLatin1(name);
}

// One version of one record as a computer holds it.
struct Version
{
    qint64 updatedUs = 0;
    QString tie; // ChangeOrder's tie text: the deletion mark and the stored texts
    bool deleted = false;
    QJsonObject record; // the change record itself, for the report

    static Version of(Kind kind, const QJsonObject& record)
    {
        const auto micros = parseIsoTimestampMicros(record.value(key(Keys::kUpdatedAt)).toString());
        // An entry says true, a category 1.
        const QJsonValue deleted = record.value(key(Keys::kIsDeleted));
        return {micros.value_or(-1), ChangeOrder::tieText(kind, record),
                deleted == QJsonValue(true) || deleted == QJsonValue(1), record};
    }
    bool beats(const Version& other) const { return ChangeOrder::replaces(updatedUs, tie, other.updatedUs, other.tie); }
    bool operator==(const Version& other) const { return updatedUs == other.updatedUs && tie == other.tie; }
};

// Every row of a computer's two tables, deleted ones too, by uuid.
struct Tables
{
    QMap<QString, Version> entries;
    QMap<QString, Version> categories;

    const QMap<QString, Version>& of(Kind kind) const { return kind == Kind::Entry ? entries : categories; }
    bool operator==(const Tables& other) const { return entries == other.entries && categories == other.categories; }
};

Tables readTables(Computer& computer)
{
    Tables tables;
    for (const OrderedJson& change : ::waitFor(computer.database().getPasswordChangesSince(QString()))) {
        const QJsonObject record = change.toJsonValue().toObject();
        tables.entries.insert(record.value(key(Keys::kUuid)).toString(), Version::of(Kind::Entry, record));
    }
    for (const OrderedJson& change : ::waitFor(computer.database().getCategoryChangesSince(QString()))) {
        const QJsonObject record = change.toJsonValue().toObject();
        tables.categories.insert(record.value(key(Keys::kUuid)).toString(), Version::of(Kind::Category, record));
    }
    return tables;
}

// A check of the history that failed; the test reports it with the seed and the steps taken.
struct Broken : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// One history: three computers on one account, the versions they wrote and what the steps did.
class RandomHistory
{
public:
    RandomHistory(quint32 seed, LossyRelay& relay, const ServerFixture& server, QString token)
        : m_random(seed)
        , m_seed(seed)
        , m_relay(relay)
        , m_certificatePath(server.certificate().certificatePath())
        , m_token(std::move(token))
    {
    }

    QString seedText() const { return QString::number(m_seed); }
    const QStringList& steps() const { return m_steps; }
    int lostReplies() const { return m_lostReplies; }

    // The first computer makes the vault and connects it; the others restore it from the cloud.
    void start(const QByteArray& salt, const VaultKey& vaultKey)
    {
        m_state.resize(kComputers);
        for (int i = 0; i < kComputers; ++i) {
            m_computers.push_back(newComputer(i));
            Computer& computer = *m_computers.back();
            if (i == 0)
                computer.createVault(m_token, salt, vaultKey);
            else
                computer.restoreVault(m_token, kPassword);
        }
    }

    void play(int steps)
    {
        for (m_step = 1; m_step <= steps; ++m_step) {
            Computer& computer = *m_computers[std::size_t(m_random.bounded(kComputers))];
            const int roll = int(m_random.bounded(100));
            if (roll < 35)
                writeSomething(computer);
            else if (roll < 39)
                writeAtOneInstant(computer);
            else if (roll < 43)
                copyVault(computer);
            else if (roll < 49)
                rollBack();
            else
                synchronise(computer);
            if (m_random.bounded(4) == 0)
                moveClocks();
        }
    }

    // Clocks right, no reply lost: every computer synchronises in turn until a whole round
    // changes nothing anywhere.
    void settle()
    {
        m_steps << QStringLiteral("settling");
        m_relay.heal();
        for (const auto& computer : m_computers)
            computer->clock.setOffset({});
        std::vector<Tables> before = readAll();
        for (int round = 1; round <= kSettleRounds; ++round) {
            for (const auto& computer : m_computers)
                computer->sync(m_token);
            std::vector<Tables> after = readAll();
            if (after == before)
                return;
            before = std::move(after);
        }
        throw Broken(QStringLiteral("the computers still changed after %1 rounds of synchronisation")
                         .arg(kSettleRounds)
                         .toStdString());
    }

    // What each computer holds against what must be there, and the same for a computer that
    // restores the vault now; one line per difference.
    QStringList differences()
    {
        QStringList lines;
        for (std::size_t i = 0; i < m_computers.size(); ++i)
            lines << differences(*m_computers[i], name(int(i)));
        auto fresh = newComputer(kComputers);
        fresh->restoreVault(m_token, kPassword);
        fresh->sync(m_token);
        lines << differences(*fresh, name(kComputers));
        return lines;
    }

    QString summary() const
    {
        return QStringLiteral("seed %1: %2 writes (%3 during a run), %4 runs, %5 replies lost, %6 failed runs, "
                              "%7 versions of one instant, %8 vaults put back from a copy (%9 versions lost with them)")
            .arg(seedText())
            .arg(m_written.size())
            .arg(m_writesDuringRuns)
            .arg(m_runs)
            .arg(m_lostReplies)
            .arg(m_failedRuns)
            .arg(m_ties)
            .arg(m_rollBacks)
            .arg(std::count_if(m_written.begin(), m_written.end(), [](const Written& w) { return w.lost; }));
    }

private:
    static QString name(int index) { return QString(QChar(u'A' + index)); }

    std::unique_ptr<Computer> newComputer(int index)
    {
        return std::make_unique<Computer>(QStringLiteral("%1-%2").arg(name(index), seedText()), m_relay.url(),
                                          m_certificatePath);
    }

    int indexOf(const Computer& computer) const
    {
        for (std::size_t i = 0; i < m_computers.size(); ++i) {
            if (m_computers[i].get() == &computer)
                return int(i);
        }
        return -1;
    }
    QString nameOf(const Computer& computer) const
    {
        const int index = indexOf(computer);
        return index < 0 ? QStringLiteral("?") : name(index);
    }

    void note(const Computer& computer, const QString& text)
    {
        m_steps << QStringLiteral("%1 %2 (%3 ms): %4")
                       .arg(m_step)
                       .arg(nameOf(computer))
                       .arg(computer.clock.offset().count())
                       .arg(text);
    }

    // ---- writes ----

    void writeSomething(Computer& computer)
    {
        const int roll = int(m_random.bounded(40));
        if (roll < 10)
            addEntry(computer);
        else if (roll < 22)
            editEntry(computer);
        else if (roll < 28)
            deleteEntry(computer);
        else if (roll < 32)
            addCategory(computer);
        else if (roll < 37)
            renameCategory(computer);
        else
            deleteCategory(computer);
    }

    QString label(const Computer& computer, const QString& what) const
    {
        return QStringLiteral("%1 %2 paso %3").arg(what, nameOf(computer)).arg(m_step);
    }

    // A live row of the computer's (local id and uuid): the wanted one, or any; none when there
    // is no such row (or, with `orNone`, now and then).
    using Row = std::pair<qint64, QString>;
    Row pick(const RecordList& live, const QString& wanted, bool orNone = false)
    {
        if (!wanted.isEmpty()) {
            for (const Record& row : live) {
                if (row.value(QStringLiteral("uuid")).toString() == wanted)
                    return {row.value(QStringLiteral("id")).toLongLong(), wanted};
            }
            return {0, QString()};
        }
        if (live.isEmpty() || (orNone && m_random.bounded(3) == 0))
            return {0, QString()};
        const Record& row = live.at(qsizetype(m_random.bounded(quint32(live.size()))));
        return {row.value(QStringLiteral("id")).toLongLong(), row.value(QStringLiteral("uuid")).toString()};
    }
    Row pickCategory(Computer& computer, bool orNone, const QString& wanted = {})
    {
        return pick(::waitFor(computer.database().getAllCategories()), wanted, orNone);
    }
    Row pickEntry(Computer& computer, const QString& wanted = {})
    {
        return pick(::waitFor(computer.database().getAllPasswords()), wanted);
    }

    QVariantMap entryValues(const QString& site, qint64 category)
    {
        QVariantMap values{{QStringLiteral("site"), site},
                           {QStringLiteral("username"), QStringLiteral("ana")},
                           {QStringLiteral("password"), QStringLiteral("ñandú 🔑 %1").arg(m_random.generate())}};
        if (category > 0)
            values.insert(QStringLiteral("category_id"), category);
        return values;
    }

    void addEntry(Computer& computer)
    {
        const auto [category, categoryUuid] = pickCategory(computer, true);
        const QString site = label(computer, QStringLiteral("sitio"));
        const QVariantMap values = entryValues(site, category);
        const QString uuid = noteWrite(computer, Kind::Entry, {}, [&](DatabaseHelper& database) {
            return database.addPassword(values, computer.key);
        });
        note(computer, QStringLiteral("adds entry %1 \"%2\" in %3").arg(uuid.left(8), site, shown(categoryUuid)));
    }

    void editEntry(Computer& computer, const QString& wanted = {})
    {
        const auto [id, uuid] = pickEntry(computer, wanted);
        if (uuid.isEmpty())
            return wanted.isEmpty() ? addEntry(computer) : void();
        const auto [category, categoryUuid] = pickCategory(computer, true);
        const QString site = label(computer, QStringLiteral("sitio"));
        const QVariantMap values = entryValues(site, category);
        noteWrite(computer, Kind::Entry, uuid,
                  [&](DatabaseHelper& database) { return database.updatePassword(id, values, computer.key); });
        note(computer, QStringLiteral("edits entry %1 to \"%2\" in %3").arg(uuid.left(8), site, shown(categoryUuid)));
    }

    void deleteEntry(Computer& computer, const QString& wanted = {})
    {
        const auto [id, uuid] = pickEntry(computer, wanted);
        if (uuid.isEmpty())
            return wanted.isEmpty() ? addEntry(computer) : void();
        noteWrite(computer, Kind::Entry, uuid, [&](DatabaseHelper& database) { return database.deletePassword(id); });
        note(computer, QStringLiteral("deletes entry %1").arg(uuid.left(8)));
    }

    void addCategory(Computer& computer)
    {
        const QString name = label(computer, QStringLiteral("categoría"));
        const QString uuid = noteWrite(computer, Kind::Category, {}, [&](DatabaseHelper& database) {
            return database.addCategory(name, computer.key);
        });
        note(computer, QStringLiteral("adds category %1 \"%2\"").arg(uuid.left(8), name));
    }

    void renameCategory(Computer& computer, const QString& wanted = {})
    {
        const auto [id, uuid] = pickCategory(computer, false, wanted);
        if (uuid.isEmpty())
            return wanted.isEmpty() ? addCategory(computer) : void();
        const QString name = label(computer, QStringLiteral("categoría"));
        noteWrite(computer, Kind::Category, uuid,
                  [&](DatabaseHelper& database) { return database.updateCategory(id, name, computer.key); });
        note(computer, QStringLiteral("renames category %1 to \"%2\"").arg(uuid.left(8), name));
    }

    void deleteCategory(Computer& computer, const QString& wanted = {})
    {
        const auto [id, uuid] = pickCategory(computer, false, wanted);
        if (uuid.isEmpty())
            return wanted.isEmpty() ? addCategory(computer) : void();
        noteWrite(computer, Kind::Category, uuid,
                  [&](DatabaseHelper& database) { return database.deleteCategory(id); });
        note(computer, QStringLiteral("deletes category %1").arg(uuid.left(8)));
    }

    // Two computers write the same record at the same instant, their clocks agreeing to the
    // microsecond (or both a millisecond after the version they hold).
    void writeAtOneInstant(Computer& first)
    {
        const int index = indexOf(first);
        Computer& second = *m_computers[std::size_t((index + 1 + int(m_random.bounded(kComputers - 1))) % kComputers)];
        const bool entries = m_random.bounded(4) != 0;
        QSet<QString> common;
        for (Computer* computer : {&first, &second}) {
            QSet<QString> uuids;
            const RecordList live =
                ::waitFor(entries ? computer->database().getAllPasswords() : computer->database().getAllCategories());
            for (const Record& row : live)
                uuids.insert(row.value(QStringLiteral("uuid")).toString());
            common = computer == &first ? uuids : common.intersect(uuids);
        }
        if (common.isEmpty())
            return;
        QStringList uuids = common.values();
        uuids.sort();
        const QString uuid = uuids.at(qsizetype(m_random.bounded(quint32(uuids.size()))));
        const qint64 instant = SystemClock().nowMicrosecondsSinceEpoch() +
                               (qint64(m_random.bounded(2 * kMaxClockOffsetMs + 1)) - kMaxClockOffsetMs) * 1000;
        note(first,
             QStringLiteral("and %1 write %2 at %3").arg(nameOf(second), uuid.left(8), formatUtcTimestamp(instant)));
        for (Computer* computer : {&first, &second}) {
            computer->clock.stopAt(instant);
            const bool remove = m_random.bounded(4) == 0;
            if (entries)
                remove ? deleteEntry(*computer, uuid) : editEntry(*computer, uuid);
            else
                remove ? deleteCategory(*computer, uuid) : renameCategory(*computer, uuid);
            computer->clock.stopAt(0);
        }
    }

    // Starts a write on the computer's database and notes the version it leaves. The reads that
    // show it are queued right behind the write, so that nothing (the merge of a run under way)
    // comes between them. An addition names no uuid: its new id gives it.
    template <typename Start> QString noteWrite(Computer& computer, Kind kind, QString uuid, Start start)
    {
        DatabaseHelper& database = computer.database();
        std::optional<Version> before;
        if (!uuid.isEmpty()) {
            // A merge between this read and the write can only move the row on.
            const Tables tables = readTables(computer);
            if (const auto found = tables.of(kind).constFind(uuid); found != tables.of(kind).constEnd())
                before = *found;
        }
        auto writing = start(database);
        QFuture<RecordList> live = kind == Kind::Entry ? database.getAllPasswords() : database.getAllCategories();
        QFuture<QList<OrderedJson>> rows = kind == Kind::Entry ? database.getPasswordChangesSince(QString())
                                                               : database.getCategoryChangesSince(QString());
        const auto result = ::waitFor(writing);
        const RecordList liveRows = ::waitFor(live);
        if (uuid.isEmpty()) {
            for (const Record& row : liveRows) {
                if (row.value(QStringLiteral("id")).toLongLong() == qint64(result))
                    uuid = row.value(QStringLiteral("uuid")).toString();
            }
        }
        std::optional<Version> written;
        for (const OrderedJson& change : ::waitFor(rows)) {
            const QJsonObject record = change.toJsonValue().toObject();
            if (record.value(key(Keys::kUuid)).toString() == uuid)
                written = Version::of(kind, record);
        }
        if (!written)
            throw Broken(QStringLiteral("step %1: the written row is not in the table").arg(m_step).toStdString());
        // A local change replaces what the computer held, whatever its clock says.
        if (before && !written->beats(*before))
            throw Broken(
                QStringLiteral("step %1: %2 wrote a version of %3 that loses to the one it replaced: %4 after %5")
                    .arg(m_step)
                    .arg(nameOf(computer), uuid.left(8), describe(kind, *written), describe(kind, *before))
                    .toStdString());
        DeviceState& state = m_state[std::size_t(indexOf(computer))];
        if (m_runUnderWay)
            ++m_writesDuringRuns;
        state.unsent.append(qsizetype(m_written.size()));
        remember(kind, uuid, *written);
        return uuid;
    }

    // Every version is kept in mind: the one that must win is the greatest by ChangeOrder of those
    // that were not lost with a vault put back from a copy.
    void remember(Kind kind, const QString& uuid, const Version& version)
    {
        QMap<QString, Version>& greatest = kind == Kind::Entry ? m_greatest.entries : m_greatest.categories;
        const auto found = greatest.constFind(uuid);
        if (found != greatest.constEnd() && found->updatedUs == version.updatedUs && !(*found == version))
            ++m_ties;
        if (found == greatest.constEnd() || version.beats(*found))
            greatest.insert(uuid, version);
        m_written.push_back({kind, uuid, version});
    }

    Tables expected() const
    {
        Tables tables;
        for (const Written& written : m_written) {
            if (written.lost)
                continue;
            QMap<QString, Version>& rows = written.kind == Kind::Entry ? tables.entries : tables.categories;
            const auto found = rows.constFind(written.uuid);
            if (found == rows.constEnd() || written.version.beats(*found))
                rows.insert(written.uuid, written.version);
        }
        return tables;
    }

    // ---- copies of a vault ----

    // A backup program copies the computer's vault (and the synchronisation time beside it).
    void copyVault(Computer& computer)
    {
        DeviceState& state = m_state[std::size_t(indexOf(computer))];
        const QString file = QDir(computer.context->folder()).filePath(QStringLiteral("copia.db"));
        QFile::remove(file);
        state.copy = computer.copyVault(file);
        state.copiedAt = qsizetype(m_written.size());
        note(computer, QStringLiteral("copies its vault"));
    }

    // A computer that has a copy of its vault puts it back: what it wrote since and never sent is
    // gone for good, what it sent must come back.
    void rollBack()
    {
        std::vector<int> copied;
        for (int i = 0; i < kComputers; ++i) {
            if (m_state[std::size_t(i)].copy)
                copied.push_back(i);
        }
        if (copied.empty())
            return;
        const int index = copied[std::size_t(m_random.bounded(int(copied.size())))];
        Computer& computer = *m_computers[std::size_t(index)];
        DeviceState& state = m_state[std::size_t(index)];
        computer.rollBackTo(*state.copy);
        int lost = 0;
        for (const qsizetype written : std::as_const(state.unsent)) {
            if (written >= state.copiedAt) {
                m_written[std::size_t(written)].lost = true;
                ++lost;
            }
        }
        state.unsent.removeIf([&](qsizetype written) { return written >= state.copiedAt; });
        ++m_rollBacks;
        note(computer, QStringLiteral("puts back the copy of its vault; %1 versions never sent are gone").arg(lost));
    }

    // ---- runs and clocks ----

    void synchronise(Computer& computer)
    {
        DeviceState& state = m_state[std::size_t(indexOf(computer))];
        const bool lose = m_random.bounded(4) == 0;
        // A run that starts over lists what it sends only after a first wait; a write then could
        // go with it or not.
        const bool writeMeanwhile = m_random.bounded(5) == 0 && !startsOver(computer);
        note(computer, lose ? QStringLiteral("synchronises, the reply is lost") : QStringLiteral("synchronises"));
        const int lostBefore = m_relay.lostReplies();
        if (lose)
            m_relay.loseNextReply();
        ++m_runs;
        QCoro::Task<> running = SyncService::synchronize(computer.context->context(), m_token, computer.deviceId);
        // The run has listed what it sends, and the server gets it even when the reply is lost.
        state.unsent.clear();
        std::exception_ptr broken;
        if (writeMeanwhile) {
            // The person goes on working while the run is under way.
            m_runUnderWay = true;
            try {
                writeSomething(computer);
            } catch (...) {
                broken = std::current_exception(); // reported once the run is over
            }
            m_runUnderWay = false;
        }
        bool failed = false;
        try {
            ::waitFor(std::move(running));
            if (broken)
                std::rethrow_exception(broken);
        } catch (const Broken&) {
            throw;
        } catch (const std::exception& error) {
            failed = true;
            ++m_failedRuns;
            m_steps << QStringLiteral("   the run failed: %1").arg(QString::fromUtf8(error.what()));
            if (!lose || m_relay.lostReplies() == lostBefore)
                throw Broken(QStringLiteral("step %1: a run failed with no reply lost: %2")
                                 .arg(m_step)
                                 .arg(QString::fromUtf8(error.what()))
                                 .toStdString());
        }
        m_relay.heal();
        m_lostReplies += m_relay.lostReplies() - lostBefore;
        if (!failed && !state.unsent.isEmpty()) {
            // A later exchange of the run (the server no longer knew the computer's mark) may have
            // sent the writes made meanwhile: the vault's change counter says.
            const LocalChanges left = ::waitFor(computer.database().getUnsentChanges(1 << 20));
            QSet<QString> unsent;
            for (const QList<OrderedJson>* changes : {&left.passwordChanges, &left.categoryChanges}) {
                for (const OrderedJson& change : *changes)
                    unsent.insert(change.value(key(Keys::kUuid)).toString());
            }
            state.unsent.removeIf(
                [&](qsizetype index) { return !unsent.contains(m_written[std::size_t(index)].uuid); });
        }
        // Now and then the clock is set back right after a run.
        if (m_random.bounded(4) == 0) {
            const qint64 back = qint64(m_random.bounded(1, kMaxClockOffsetMs));
            setOffset(computer, std::max<qint64>(computer.clock.offset().count() - back, -kMaxClockOffsetMs));
        }
    }

    // Whether the computer's next run starts by sending everything it holds.
    static bool startsOver(Computer& computer)
    {
        const QString since =
            computer.preferences().getString(QString::fromLatin1(Prefs::kLastSyncTimestamp)).value_or(QString());
        const std::optional<qint64> micros = parseIsoTimestampMicros(since);
        return !micros || *micros <= 0;
    }

    // One clock, or several at once, to anywhere within the minutes the server accepts.
    void moveClocks()
    {
        const int first = int(m_random.bounded(kComputers));
        for (int i = 0; i < kComputers; ++i) {
            if (i == first || m_random.bounded(3) == 0)
                setOffset(*m_computers[std::size_t(i)],
                          qint64(m_random.bounded(2 * kMaxClockOffsetMs + 1)) - kMaxClockOffsetMs);
        }
    }

    void setOffset(Computer& computer, qint64 offsetMs)
    {
        computer.clock.setOffset(std::chrono::milliseconds(offsetMs));
        note(computer, QStringLiteral("clock set to %1 ms").arg(offsetMs));
    }

    // ---- checks ----

    std::vector<Tables> readAll()
    {
        std::vector<Tables> all;
        for (const auto& computer : m_computers)
            all.push_back(readTables(*computer));
        return all;
    }

    QStringList differences(Computer& computer, const QString& who)
    {
        const Tables held = readTables(computer);
        const Tables wanted = expected();
        QStringList lines;
        for (const Kind kind : {Kind::Category, Kind::Entry}) {
            const QString what = kind == Kind::Entry ? QStringLiteral("entry") : QStringLiteral("category");
            const QMap<QString, Version>& expected = wanted.of(kind);
            const QMap<QString, Version>& rows = held.of(kind);
            for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
                const auto found = rows.constFind(it.key());
                // A record deleted before a computer first heard of it never gets a row there.
                if (found == rows.constEnd() && it->deleted)
                    continue;
                if (found == rows.constEnd())
                    lines << QStringLiteral("%1: %2 %3 is missing; expected %4")
                                 .arg(who, what, it.key().left(8), describe(kind, *it));
                else if (!(*found == *it) && !sameButForALostCategory(kind, *found, *it))
                    lines << QStringLiteral("%1: %2 %3 holds %4; expected %5")
                                 .arg(who, what, it.key().left(8), describe(kind, *found), describe(kind, *it));
            }
            for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
                if (!expected.contains(it.key()))
                    lines << QStringLiteral("%1: %2 %3 should not exist: %4")
                                 .arg(who, what, it.key().left(8), describe(kind, *it));
            }
        }
        return lines;
    }

    // A computer that never had a category stores the entries that name it without one: a
    // category deleted before the computer first heard of it never gets a row there.
    bool sameButForALostCategory(Kind kind, const Version& held, const Version& expected) const
    {
        const QString category = expected.record.value(key(Keys::kCategoryUuid)).toString();
        if (kind != Kind::Entry || category.isEmpty() ||
            !held.record.value(key(Keys::kCategoryUuid)).toString().isEmpty())
            return false;
        const bool everDeleted = std::any_of(m_written.begin(), m_written.end(), [&](const Written& written) {
            return !written.lost && written.kind == Kind::Category && written.uuid == category &&
                   written.version.deleted;
        });
        if (!everDeleted)
            return false;
        QJsonObject withoutCategory = expected.record;
        withoutCategory.insert(key(Keys::kCategoryUuid), QJsonValue::Null);
        return held == Version::of(kind, withoutCategory);
    }

    QString describe(Kind kind, const Version& version) const
    {
        const QJsonObject& record = version.record;
        const QString text = record.value(key(kind == Kind::Entry ? Keys::kSite : Keys::kName)).toString();
        QString shownText = CryptoService().decrypt(text, m_computers.front()->key);
        if (kind == Kind::Entry)
            shownText += QStringLiteral(" in ") + shown(record.value(key(Keys::kCategoryUuid)).toString());
        return QStringLiteral("[%1%2 \"%3\"]")
            .arg(record.value(key(Keys::kUpdatedAt)).toString(),
                 version.deleted ? QStringLiteral(" deleted") : QString(), shownText);
    }

    static QString shown(const QString& categoryUuid)
    {
        return categoryUuid.isEmpty() ? QStringLiteral("no category") : categoryUuid.left(8);
    }

    QRandomGenerator m_random;
    quint32 m_seed;
    LossyRelay& m_relay;
    QString m_certificatePath;
    QString m_token;
    std::vector<std::unique_ptr<Computer>> m_computers;
    // Every version written, in order, and whether a vault put back from a copy lost it.
    struct Written
    {
        Kind kind;
        QString uuid;
        Version version;
        bool lost = false;
    };
    std::vector<Written> m_written;
    Tables m_greatest; // of all versions written, lost or not: where versions of one instant meet
    struct DeviceState
    {
        std::optional<Computer::Copy> copy;
        qsizetype copiedAt = 0;  // versions written before the copy was taken
        QList<qsizetype> unsent; // its versions no run has sent yet
    };
    std::vector<DeviceState> m_state;
    int m_rollBacks = 0;
    QStringList m_steps;
    int m_step = 0;
    bool m_runUnderWay = false;
    int m_writesDuringRuns = 0;
    int m_runs = 0;
    int m_failedRuns = 0;
    int m_lostReplies = 0;
    int m_ties = 0;
};

} // namespace

class ServerRandomizedSyncTest : public QObject
{
    Q_OBJECT

public:
    explicit ServerRandomizedSyncTest(ServerFixture::Backend backend)
        : m_server(backend)
    {
    }

private Q_SLOTS:
    void initTestCase();
    void randomHistoriesLoseNothing_data();
    void randomHistoriesLoseNothing();

private:
    ServerFixture m_server;
    std::unique_ptr<LossyRelay> m_relay;
    QByteArray m_salt;
    VaultKey m_key;
};

void ServerRandomizedSyncTest::initTestCase()
{
    if (m_server.postgresMissing())
        QSKIP("PostgreSQL is not installed");
    QVERIFY2(m_server.setUp(), qPrintable(m_server.problem()));
    LossyRelay::useTls12ForClients();
    m_relay = std::make_unique<LossyRelay>(m_server.server().url());
    QVERIFY(m_relay->listen());
    m_salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    m_key = CryptoService::deriveKeyBlocking(kPassword, m_salt);
}

void ServerRandomizedSyncTest::randomHistoriesLoseNothing_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("steps");
    QTest::newRow("seed 1") << 1u << 80;
    QTest::newRow("seed 20240501") << 20240501u << 80;
    QTest::newRow("seed 3141592653") << 3141592653u << 80;
}

void ServerRandomizedSyncTest::randomHistoriesLoseNothing()
{
    QFETCH(quint32, seed);
    QFETCH(int, steps);
    RandomHistory history(seed, *m_relay, m_server, m_server.createAccount());
    QStringList problems;
    try {
        history.start(m_salt, m_key);
        history.play(steps);
        history.settle();
        problems = history.differences();
    } catch (const Broken& broken) {
        problems << QString::fromUtf8(broken.what());
    } catch (const std::exception& error) {
        problems << QStringLiteral("unexpected failure: ") + QString::fromUtf8(error.what());
        qInfo().noquote() << "the server's log ends with:\n" << m_server.server().output().right(3000);
    }
    qInfo().noquote() << history.summary();
    QVERIFY2(m_relay->tls13Connections() == 0,
             "the client spoke TLS 1.3: the relay could not tell which bytes were the answer");
    if (!problems.isEmpty())
        QFAIL(qPrintable(QStringLiteral("seed %1\n%2\nsteps:\n%3")
                             .arg(history.seedText(), problems.join(u'\n'), history.steps().join(u'\n'))));
    QVERIFY2(history.lostReplies() > 0, "the history lost no reply");
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    ServerRandomizedSyncTest test(ServerFixture::Backend::VZ_SERVER_TEST_BACKEND);
    return QTest::qExec(&test, argc, argv);
}
#include "server_randomized_sync_test.moc"
