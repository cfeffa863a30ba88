#pragma once

#include "transfer/import_plan.h"
#include "transfer/import_result.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFuture>
#include <QString>
#include <QStringView>

#include <deque>
#include <functional>
#include <optional>

// Takes the import's rows in file order: entries being stored and rows already skipped. It lets
// the caller hand entries to the database a few rows ahead of the row whose outcome it takes, so
// that the database thread never waits for the caller between two inserts; the database still runs
// them one by one in file order. Outcomes (messages, the count, progress) are taken in file order
// too, and the interface thread gets a turn at least every few milliseconds even when the database
// keeps ahead and no wait suspends.
class ImportWriter
{
public:
    // progress(rowsDone) is called after each row's outcome is taken. `rowWord` names the rows in
    // the messages of failed saves ("Fila N: …").
    ImportWriter(ImportResult& result, std::function<void(int)> progress, QStringView rowWord = kRowWord);

    // Whether another row may be added now. Asked before each row, so that the common case costs
    // no coroutine; when it is false, makeRoom() takes outcomes until half the rows are left.
    bool hasRoom() const;
    QCoro::Task<> makeRoom();
    // `ordinal`: the row's place among the rows (1 for the first), for the progress; `number`: its
    // number in messages. A notice is the row's remark, taken before the save's outcome.
    void addSaving(qsizetype ordinal, qsizetype number, QFuture<qint64> saving, QString notice = {});
    // An empty message leaves none (a duplicate, counted elsewhere).
    void addSkipped(qsizetype ordinal, QString message);
    // Takes the outcome of every row added; the next message then follows theirs.
    QCoro::Task<> drain();

private:
    struct Row
    {
        qsizetype ordinal = 0;
        qsizetype number = 0;
        std::optional<QFuture<qint64>> saving;
        QString message;
    };

    // Takes outcomes, oldest first, until `rows` rows are left.
    QCoro::Task<> settleDownTo(qsizetype rows);

    ImportResult& m_result;
    std::function<void(int)> m_progress;
    QStringView m_rowWord;
    std::deque<Row> m_rows;
    QElapsedTimer m_sincePause;
};
