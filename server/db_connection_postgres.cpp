// The PostgreSQL side of DbConnection and DbRows: statements through libpq's pipeline.

#include "db_connection.h"

#include "protocol/errors.h"

#include <libpq-fe.h>

using namespace Qt::StringLiterals;

namespace {

// Type numbers of PostgreSQL's built-in types, fixed since its first releases.
constexpr Oid kBoolType = 16;
constexpr Oid kInt8Type = 20;
constexpr Oid kInt2Type = 21;
constexpr Oid kInt4Type = 23;

QString connectionError(PGconn* connection)
{
    const QString text = QString::fromUtf8(PQerrorMessage(connection)).trimmed();
    return text.isEmpty() ? u"the connection to the database was lost"_s : text;
}

// A null text or byte array stands for SQL NULL, as with Qt's drivers.
bool isNullValue(const QVariant& value)
{
    if (value.isNull())
        return true;
    if (value.typeId() == QMetaType::QString)
        return value.toString().isNull();
    if (value.typeId() == QMetaType::QByteArray)
        return value.toByteArray().isNull();
    return false;
}

QByteArray parameterText(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? "true" : "false";
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toString().toLatin1();
    case QMetaType::Double:
        return QByteArray::number(value.toDouble(), 'g', 17);
    case QMetaType::QByteArray:
        return value.toByteArray();
    default:
        return value.toString().toUtf8();
    }
}

// The values of one statement as libpq takes them: texts, with a null pointer for NULL.
struct Parameters
{
    explicit Parameters(const QVariantList& values)
    {
        texts.reserve(std::size_t(values.size()));
        pointers.reserve(std::size_t(values.size()));
        for (const QVariant& value : values) {
            if (isNullValue(value)) {
                pointers.push_back(nullptr);
            } else {
                texts.push_back(parameterText(value));
                pointers.push_back(texts.back().constData());
            }
        }
    }
    std::vector<QByteArray> texts;
    std::vector<const char*> pointers;
};

// PostgreSQL numbers the values $1, $2, … where the statements say "?" (outside quotes).
QByteArray numberedPlaceholders(const QString& sql)
{
    QString numbered;
    numbered.reserve(sql.size() + 16);
    QChar quote;
    int mark = 0;
    for (const QChar c : sql) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
        } else if (c == u'\'' || c == u'"') {
            quote = c;
        } else if (c == u'?') {
            numbered += u'$' + QString::number(++mark);
            continue;
        }
        numbered += c;
    }
    return numbered.toUtf8();
}

bool succeeded(const PGresult* result)
{
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

} // namespace

void DbRows::ResultFree::operator()(pg_result* result) const
{
    PQclear(result);
}

bool DbRows::next()
{
    if (m_query)
        return m_query->next();
    if ((!m_result && m_copied.empty()) || m_row + 1 >= m_rowCount)
        return false;
    ++m_row;
    return true;
}

QVariant DbRows::value(int column) const
{
    if (m_query)
        return m_query->value(column);
    if (!m_copied.empty())
        return m_row >= 0 && m_row < m_rowCount ? m_copied[std::size_t(m_row)].value(column) : QVariant();
    PGresult* result = m_result.get();
    if (!result || m_row < 0 || m_row >= m_rowCount || column < 0 || column >= PQnfields(result) ||
        PQgetisnull(result, m_row, column))
        return {};
    const QByteArrayView text(PQgetvalue(result, m_row, column), PQgetlength(result, m_row, column));
    switch (PQftype(result, column)) {
    case kBoolType:
        return text == "t";
    case kInt8Type:
        return text.toLongLong();
    case kInt2Type:
    case kInt4Type:
        return text.toInt();
    default:
        return QString::fromUtf8(text);
    }
}

void DbRows::finish()
{
    if (m_query)
        m_query->finish();
    m_result.reset();
    m_copied.clear();
    m_row = -1;
    m_rowCount = 0;
}

int DbRows::numRowsAffected() const
{
    if (m_query)
        return m_query->numRowsAffected();
    return m_result ? QByteArrayView(PQcmdTuples(m_result.get())).toInt() : -1;
}

void DbConnection::roundTrip(std::optional<Outgoing> last, DbRows* rows)
{
    std::vector<Outgoing> statements;
    statements.reserve(m_waiting.size() + 2);
    if (m_beginWaits)
        statements.push_back({u"BEGIN"_s, {}, false});
    for (Outgoing& waiting : m_waiting)
        statements.push_back(std::move(waiting));
    m_waiting.clear();
    if (last)
        statements.push_back(std::move(*last));
    if (statements.empty())
        return;
    // From here on the transaction counts as begun: whatever happens, it is rolled back.
    m_beginWaits = false;

    if (PQpipelineStatus(m_pg) == PQ_PIPELINE_OFF && PQenterPipelineMode(m_pg) != 1)
        throw AppError(u"database statement failed: %1"_s.arg(connectionError(m_pg)));

    // What each result answers: a statement being prepared, or the statement at this index.
    struct Expected
    {
        std::size_t statement;
        QByteArray preparing; // the name given, when this result answers its preparation
    };
    std::vector<Expected> expected;
    QHash<QString, QByteArray> preparing;
    bool sent = true;
    for (std::size_t i = 0; i < statements.size() && sent; ++i) {
        const Outgoing& statement = statements[i];
        const Parameters parameters(statement.values);
        const int count = int(parameters.pointers.size());
        if (!statement.prepared) {
            sent = PQsendQueryParams(m_pg, statement.sql.toUtf8().constData(), count, nullptr,
                                     parameters.pointers.data(), nullptr, nullptr, 0) == 1;
            expected.push_back({i, {}});
            continue;
        }
        QByteArray name = m_preparedNames.value(statement.sql);
        if (name.isEmpty())
            name = preparing.value(statement.sql);
        if (name.isEmpty()) {
            name = "vz" + QByteArray::number(m_nextName++);
            sent =
                PQsendPrepare(m_pg, name.constData(), numberedPlaceholders(statement.sql).constData(), 0, nullptr) == 1;
            if (!sent)
                break;
            preparing.insert(statement.sql, name);
            expected.push_back({i, name});
        }
        sent = PQsendQueryPrepared(m_pg, name.constData(), count, parameters.pointers.data(), nullptr, nullptr, 0) == 1;
        expected.push_back({i, {}});
    }
    if (!sent || PQpipelineSync(m_pg) != 1) {
        // Nothing can be read back in order any more: the connection goes.
        throw AppError(u"database statement failed: %1"_s.arg(connectionError(m_pg)));
    }

    QString failure;
    for (const Expected& answer : expected) {
        std::unique_ptr<PGresult, DbRows::ResultFree> result(PQgetResult(m_pg));
        if (!result)
            throw AppError(u"database statement failed: %1"_s.arg(connectionError(m_pg)));
        // Each statement's result ends with a null one.
        while (PGresult* extra = PQgetResult(m_pg))
            PQclear(extra);
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_PIPELINE_ABORTED)
            continue;
        if (!succeeded(result.get())) {
            if (failure.isEmpty()) {
                const QString text = QString::fromUtf8(PQresultErrorMessage(result.get())).trimmed();
                failure = answer.preparing.isEmpty() ? u"database statement failed: %1"_s.arg(text)
                                                     : u"cannot prepare a statement: %1"_s.arg(text);
            }
            continue;
        }
        const Outgoing& statement = statements[answer.statement];
        if (!answer.preparing.isEmpty()) {
            m_preparedNames.insert(statement.sql, answer.preparing);
        } else if (statement.written) {
            statement.written->rowsAffected = QByteArrayView(PQcmdTuples(result.get())).toInt();
            statement.written->done = true;
        } else if (DbRows* target = statement.rows                                              ? statement.rows.get()
                                    : rows && last && answer.statement + 1 == statements.size() ? rows
                                                                                                : nullptr) {
            target->m_rowCount = PQntuples(result.get());
            target->m_row = -1;
            target->m_result = std::move(result);
        }
    }
    std::unique_ptr<PGresult, DbRows::ResultFree> sync(PQgetResult(m_pg));
    if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(m_pg) != 1)
        throw AppError(u"database statement failed: %1"_s.arg(connectionError(m_pg)));
    if (!failure.isEmpty()) {
        if (rows)
            rows->finish();
        throw AppError(failure);
    }
}
