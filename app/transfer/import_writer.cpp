/*
 * Queues rows, some with inserts still running, and settles them from the front, so messages,
 * success count and progress follow file order. Adding only appends; settleDownTo() does all the
 * taking. Callers check hasRoom() before adding and await drain() last, or the remaining outcomes
 * are lost.
 */
#include "transfer/import_writer.h"

#include "protocol/errors.h"
#include "transfer/import_plan.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QTimer>

#include <chrono>

namespace {

const QString kRowSaveFailed = QStringLiteral("Error al guardar en la base de datos: ");

constexpr qsizetype kRowsAhead = 32;
constexpr std::chrono::milliseconds kLongestBusyStretch{10};

} // namespace

ImportWriter::ImportWriter(ImportResult& result, std::function<void(int)> progress, QStringView rowWord)
    : m_result(result)
    , m_progress(std::move(progress))
    , m_rowWord(rowWord)
{
    m_sincePause.start();
}

bool ImportWriter::hasRoom() const
{
    return qsizetype(m_rows.size()) < kRowsAhead;
}

QCoro::Task<> ImportWriter::makeRoom()
{
    // With 32 rows queued this settles 16, so the next 16 adds need no wait.
    return settleDownTo(kRowsAhead / 2);
}

void ImportWriter::addSaving(qsizetype ordinal, qsizetype number, QFuture<qint64> saving, QString notice)
{
    m_rows.push_back({ordinal, number, std::move(saving), std::move(notice)});
}

void ImportWriter::addSkipped(qsizetype ordinal, QString message)
{
    // The 0 is never shown: only a failed save reads the number.
    m_rows.push_back({ordinal, 0, std::nullopt, std::move(message)});
}

QCoro::Task<> ImportWriter::drain()
{
    return settleDownTo(0);
}

QCoro::Task<> ImportWriter::settleDownTo(qsizetype rows)
{
    while (qsizetype(m_rows.size()) > rows) {
        Row row = std::move(m_rows.front());
        m_rows.pop_front();
        if (!row.message.isEmpty())
            m_result.errors.append(row.message);
        if (row.saving) {
            try {
                // Rethrows a failed insert's exception here, so one bad row costs a message and
                // the loop goes on.
                co_await *row.saving;
                ++m_result.successCount;
            } catch (...) {
                m_result.errors.append(
                    importRowMessage(m_rowWord, row.number, kRowSaveFailed + errorText(std::current_exception())));
            }
        }
        m_progress(int(row.ordinal));

        if (m_sincePause.elapsed() >= kLongestBusyStretch.count()) {
            QTimer pause;
            pause.setSingleShot(true);
            pause.start(0);
            co_await pause;
            // Restarted after the pause, so time spent in the event loop does not count as busy.
            m_sincePause.restart();
        }
    }
}
