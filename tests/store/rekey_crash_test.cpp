// A process killed at any moment of the vault's move to another key leaves a sound file that is
// wholly on one key: the key record and every field of every row on the old key, or all of them on
// the new one, and on the new one for certain once the move was reported done.
#include "rekey_vault.h"
#include "store_test_util.h"

#include "crypto/crypto_service.h"

#include <QElapsedTimer>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <iterator>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

constexpr int kEntries = 10000;
constexpr int kCategories = 40;

// Where in the move the child is killed: once it says "ready" (the move not begun: it waits to be
// told to start), at the first progress report at or past `fraction` of the rows, or once it says
// "committed". A kill after the last report waits `ofEnd` of the time the child takes from that
// report to "committed" (marking the rows, writing the key record, the commit and its checkpoint),
// as measured on this machine.
struct Moment
{
    enum Trigger { Ready, Progress, Committed };
    const char* name;
    Trigger trigger;
    double fraction;
    double ofEnd;
};

const Moment kMoments[] = {
    {"before the transaction", Moment::Ready, 0, 0},
    {"transaction begun", Moment::Progress, 0, 0},
    {"a third rewritten", Moment::Progress, 1.0 / 3, 0},
    {"two thirds rewritten", Moment::Progress, 2.0 / 3, 0},
    {"last batch", Moment::Progress, 0.95, 0},
    {"every row rewritten", Moment::Progress, 1, 0},
    {"end at 30%", Moment::Progress, 1, 0.3},
    {"end at 60%", Moment::Progress, 1, 0.6},
    {"end at 90%", Moment::Progress, 1, 0.9},
    {"after committed", Moment::Committed, 0, 0},
};

struct Outcome
{
    bool committed = false;
    double endMs = 0; // from the last progress report to "committed", when both were seen
};

// Runs the child on the vault in `folder` and kills it (SIGKILL: no chance to clean up) at `moment`.
Outcome runChildAndKill(const QString& folder, const Moment& moment, double endMs)
{
    QProcess child;
    child.start(QStringLiteral(STORE_REKEY_CHILD), {folder});
    if (!child.waitForStarted())
        throw std::runtime_error("the child did not start");
    Outcome outcome;
    QElapsedTimer sinceLastReport;
    for (bool due = false; !due;) {
        while (!child.canReadLine()) {
            if (!child.waitForReadyRead(60000))
                throw std::runtime_error("the child stopped talking: " + child.readAllStandardError().toStdString());
        }
        const QByteArray line = child.readLine().trimmed();
        const QList<QByteArray> words = line.split(' ');
        if (line == "ready") {
            due = moment.trigger == Moment::Ready;
            if (!due && (child.write("start\n") < 0 || !child.waitForBytesWritten()))
                throw std::runtime_error("the child could not be told to start");
        } else if (line == "committed") {
            outcome.committed = true;
            if (sinceLastReport.isValid())
                outcome.endMs = double(sinceLastReport.nsecsElapsed()) / 1e6;
            due = true; // nothing more comes
        } else if (words.size() == 3 && words[0] == "progress") {
            const double done = words[1].toDouble();
            const double total = words[2].toDouble();
            if (done == total)
                sinceLastReport.start();
            due = moment.trigger == Moment::Progress && done >= moment.fraction * total;
        } else {
            throw std::runtime_error("the child said: " + line.toStdString());
        }
    }
    if (moment.ofEnd > 0)
        QThread::usleep(static_cast<unsigned long>(moment.ofEnd * endMs * 1000));
    child.kill();
    if (!child.waitForFinished(30000))
        throw std::runtime_error("the child did not end");
    // What it said while the parent waited.
    outcome.committed = outcome.committed || child.readAllStandardOutput().contains("committed");
    return outcome;
}

QVariantMap realisticEntry(int i)
{
    QVariantMap values{{u"site"_s, u"Sitio de ejemplo %1"_s.arg(i)},
                       {u"username"_s, u"usuario.%1@correo.example"_s.arg(i)},
                       {u"password"_s, u"Kx9#mQ2v!%1Lp7wZ"_s.arg(i)},
                       {u"url"_s, u"https://sitio-%1.example/acceso"_s.arg(i)},
                       {u"category_id"_s, 1 + i % kCategories}};
    if (i % 4 == 0)
        values.insert(u"notes"_s, u"Preguntas de seguridad: ciudad natal, nombre de la primera mascota. "
                                  "Cuenta abierta en la oficina %1; revisar cada año."_s.arg(i));
    return values;
}

// Every row's plain texts under `key`, by uuid, or the first row that does not decrypt under it.
struct PlainTexts
{
    QHash<QString, QStringList> byUuid;
    QString undecryptable;
};

PlainTexts plainTexts(const QString& path, const VaultKey& key)
{
    FieldDecryptor decryptor(key);
    PlainTexts texts;
    for (const QString& sql : {u"SELECT uuid, name FROM categories;"_s,
                               u"SELECT uuid, site, username, password, notes, url FROM passwords;"_s}) {
        for (const QJsonValue& row : sqlite3Rows(path, sql)) {
            const QJsonObject columns = row.toObject();
            QStringList plain;
            for (auto it = columns.begin(); it != columns.end(); ++it) {
                if (it.key() == u"uuid"_s)
                    continue;
                const std::optional<QString> text = decryptor.tryDecrypt(it.value().toString());
                if (!text && texts.undecryptable.isEmpty())
                    texts.undecryptable = columns[u"uuid"_s].toString() + u' ' + it.key();
                plain.append(text.value_or(QString()));
            }
            texts.byUuid.insert(columns[u"uuid"_s].toString(), plain);
        }
    }
    return texts;
}

int unsentRows(const QString& path)
{
    return sqlite3(path, u"SELECT (SELECT count(*) FROM categories WHERE change_seq > s.sent_change) + "
                         "(SELECT count(*) FROM passwords WHERE change_seq > s.sent_change) FROM sync_state AS s;"_s)
        .toInt();
}

} // namespace

class RekeyCrashTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void killedMoveLeavesOneKey();

private:
    QTemporaryDir m_prepared;
    QHash<QString, QStringList> m_plain; // of the prepared vault
    int m_unsent = 0;                    // rows of the prepared vault the server has not taken
    double m_endMs = 0;                  // the child's time from its last report to "committed"
};

// The vault every round starts from, made once: categories and entries with texts of a real
// vault's sizes, some of them deleted, part of them taken by the server, and key record A.
void RekeyCrashTest::initTestCase()
{
    QVERIFY(m_prepared.isValid());
    {
        DatabaseHelper db(m_prepared.path(), systemClock(), systemRandom());
        for (int i = 0; i < kCategories; ++i)
            waitFor(db.addCategory(u"Categoría %1"_s.arg(i), RekeyVault::keyA()));
        QList<QFuture<qint64>> adds;
        for (int i = 0; i < kEntries; ++i) {
            adds.append(db.addPassword(realisticEntry(i), RekeyVault::keyA()));
            if (i == kEntries / 2) {
                for (auto& add : adds)
                    waitFor(add);
                waitFor(db.markSent(waitFor(db.getUnsentChanges(kEntries)).lastChange));
            }
        }
        QList<QFuture<int>> deletions;
        for (int id = 1; id <= kEntries; id += 97)
            deletions.append(db.deletePassword(id));
        deletions.append(db.deleteCategory(kCategories));
        for (auto& add : adds)
            waitFor(add);
        for (auto& deletion : deletions)
            waitFor(deletion);
        waitFor(db.saveKeyRecord(RekeyVault::kRecordA));
    }
    const QString path = QDir(m_prepared.path()).filePath(u"passwords.db"_s);
    const PlainTexts texts = plainTexts(path, RekeyVault::keyA());
    QCOMPARE(texts.undecryptable, QString());
    QCOMPARE(texts.byUuid.size(), kEntries + kCategories);
    m_plain = texts.byUuid;
    m_unsent = unsentRows(path);
    // Closed, the vault is the one file each round copies.
    QCOMPARE(QFileInfo(path + u"-wal"_s).size(), 0);
    QVERIFY(m_unsent > 0 && m_unsent < kEntries);

    // A move left to finish, for the time its end takes here.
    QTemporaryDir scratch;
    QVERIFY(QFile::copy(path, QDir(scratch.path()).filePath(u"passwords.db"_s)));
    m_endMs = runChildAndKill(scratch.path(), kMoments[std::size(kMoments) - 1], 0).endMs;
    QVERIFY(m_endMs > 0);
    qInfo("the move's end took %.1f ms", m_endMs);
}

void RekeyCrashTest::killedMoveLeavesOneKey()
{
    const QString prepared = QDir(m_prepared.path()).filePath(u"passwords.db"_s);
    QStringList onA;
    QStringList onB;
    bool resumed = false;
    for (const Moment& moment : kMoments) {
        QTemporaryDir round;
        const QString path = QDir(round.path()).filePath(u"passwords.db"_s);
        QVERIFY(QFile::copy(prepared, path));
        const bool committed = runChildAndKill(round.path(), moment, m_endMs).committed;

        QCOMPARE(sqlite3(path, u"PRAGMA integrity_check;"_s), u"ok"_s);
        const QJsonArray records =
            sqlite3Rows(path, u"SELECT master_salt, master_hash, key_generation, api_token FROM vault_key;"_s);
        QCOMPARE(records.size(), 1);
        const QJsonObject stored = records[0].toObject();
        const KeyRecord record{stored[u"master_salt"_s].toString(), stored[u"master_hash"_s].toString(),
                               stored[u"key_generation"_s].toInteger(), stored[u"api_token"_s].toString()};
        QVERIFY2(record == RekeyVault::kRecordA || record == RekeyVault::kRecordB, moment.name);
        const bool newKey = record == RekeyVault::kRecordB;
        QVERIFY2(newKey || !committed, moment.name);

        // Every row still there, each of its texts under the key the record names, the same texts.
        const PlainTexts texts = plainTexts(path, newKey ? RekeyVault::keyB() : RekeyVault::keyA());
        QVERIFY2(texts.undecryptable.isEmpty(), qPrintable(u"%1: %2"_s.arg(moment.name, texts.undecryptable)));
        QVERIFY2(texts.byUuid == m_plain, moment.name);
        // The change marks went with the keys: all rows to send after the move, as before without it.
        QCOMPARE(unsentRows(path), newKey ? kEntries + kCategories : m_unsent);
        (newKey ? onB : onA).append(QString::fromLatin1(moment.name));

        // The store opens a vault left half way and moves it after all.
        if (!newKey && !resumed && moment.trigger == Moment::Progress) {
            DatabaseHelper db(round.path(), systemClock(), systemRandom());
            waitFor(
                db.rekey(RekeyVault::keyA(), RekeyVault::keyB(), RekeyVault::kRecordB, VaultRekeyer::Changes::MarkAll));
            QCOMPARE(waitFor(db.readKeyRecord()).value(), RekeyVault::kRecordB);
            resumed = true;
        }
    }
    qInfo("ended on key A: %s", qPrintable(onA.join(u"; "_s)));
    qInfo("ended on key B: %s", qPrintable(onB.join(u"; "_s)));
    QVERIFY2(resumed, "no kill landed inside the move");
}

QTEST_GUILESS_MAIN(RekeyCrashTest)
#include "rekey_crash_test.moc"
