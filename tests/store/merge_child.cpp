// Writes to the vault in <folder> until it is killed, in one of two ways:
//   merge <categories> <entries>: merges large batches of new server changes; prints
//     "merged <n>" after each merge has completed;
//   adds <queued>: keeps that many entries queued (so that they share commits); prints
//     "added <id>" as each one's future completes, in order.
// Prints "ready" once the file is open.
#include "crypto/vault_key.h"
#include "protocol/clock.h"
#include "protocol/random_source.h"
#include "store/database_helper.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QUuid>

#include <array>
#include <cstdio>
#include <deque>
#include <exception>

namespace {

// Each round waits for its merge before building the next, so at most one merge is unfinished when
// the process is killed. Fresh UUIDs make every item a new row, which lets the row counts be
// divided by the batch sizes to count whole phases.
void mergeForever(DatabaseHelper& db, int categoriesPerMerge, int entriesPerMerge)
{
    const QString filler(60, u'x');
    const QString time = QStringLiteral("2024-05-01T08:30:00.250Z");
    for (int round = 1;; ++round) {
        QJsonArray categories;
        for (int i = 0; i < categoriesPerMerge; ++i) {
            categories.append(QJsonObject{{QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                          {QStringLiteral("name"), filler},
                                          {QStringLiteral("is_deleted"), 0},
                                          {QStringLiteral("created_at"), time},
                                          {QStringLiteral("updated_at"), time}});
        }
        QJsonArray entries;
        for (int i = 0; i < entriesPerMerge; ++i) {
            // Deals entries out to the categories of this round in turn: with 20 categories, entry
            // 23 goes to category 3. The category count must be above zero if there are entries.
            const QJsonValue category = categories.at(i % categoriesPerMerge).toObject().value(QStringLiteral("uuid"));
            entries.append(QJsonObject{{QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                       {QStringLiteral("site"), filler},
                                       {QStringLiteral("username"), filler},
                                       {QStringLiteral("password"), filler},
                                       {QStringLiteral("notes"), filler},
                                       {QStringLiteral("url"), filler},
                                       {QStringLiteral("is_deleted"), false},
                                       {QStringLiteral("created_at"), time},
                                       {QStringLiteral("updated_at"), time},
                                       {QStringLiteral("category_uuid"), category}});
        }
        // Rethrows a failed merge, so "merged" is printed only for one that succeeded.
        db.applyServerChanges(entries, categories).waitForFinished();
        std::printf("merged %d\n", round);
        // Output to a pipe is buffered, and a killed process loses its buffer; without the flush,
        // finished merges would go unreported.
        std::fflush(stdout);
    }
}

// Fills the queue first, then adds one entry for each one reported. Later entries may already be
// stored but not yet printed, so the output can lag behind the file.
void addForever(DatabaseHelper& db, int queued)
{
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(7);
    const VaultKey key(bytes);
    const QString filler(60, u'x');
    const QVariantMap values{{QStringLiteral("site"), filler},
                             {QStringLiteral("username"), filler},
                             {QStringLiteral("password"), filler},
                             {QStringLiteral("notes"), filler},
                             {QStringLiteral("url"), filler}};
    std::deque<QFuture<qint64>> pending;
    for (;;) {
        // The count must be at least 1, or front() below would be called on an empty deque.
        while (int(pending.size()) < queued)
            pending.push_back(db.addPassword(values, key));
        // Blocks until the oldest write is done and rethrows its failure, so no id is printed for
        // a failed write.
        const qint64 id = pending.front().result();
        pending.pop_front();
        std::printf("added %lld\n", static_cast<long long>(id));
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Argument 0 is the program itself, so the folder is 1, the mode 2 and the numbers follow.
    const bool merging = args.size() == 5 && args.at(2) == QStringLiteral("merge");
    const bool adding = args.size() == 4 && args.at(2) == QStringLiteral("adds");
    if (!merging && !adding)
        return 2;

    DatabaseHelper db(args.at(1), systemClock(), systemRandom());
    try {
        // Waiting here makes "ready" mean that the file exists, even if the kill follows at once.
        db.open().waitForFinished();
        std::puts("ready");
        std::fflush(stdout);
        // Neither loop returns; only an exception or the kill ends them.
        if (merging)
            mergeForever(db, args.at(3).toInt(), args.at(4).toInt());
        else
            addForever(db, args.at(3).toInt());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
