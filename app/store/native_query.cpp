/*
 * Runs one prepared SQLite statement through the C API: parameters are bound first, next() steps
 * to each row, and the readers convert that row's columns to Qt types. The statement is borrowed,
 * so destruction readies it for another run instead of finalizing it. A failed bind or step throws
 * AppError.
 */
#include "store/native_query.h"

#include "protocol/errors.h"

#include <sqlite3.h>

using namespace Qt::StringLiterals;

NativeQuery::NativeQuery(sqlite3* database, sqlite3_stmt* statement)
    : m_database(database)
    , m_statement(statement)
{
}

NativeQuery::~NativeQuery()
{
    // Resetting ends the run but keeps the bound values, so they are cleared separately.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

void NativeQuery::bind(int index, qint64 value)
{
    // Callers count parameters from 0, SQLite from 1: index 0 binds parameter 1. Columns count
    // from 0 in both.
    if (sqlite3_bind_int64(m_statement, index + 1, value) != SQLITE_OK)
        fail();
}

void NativeQuery::bind(int index, const QString& value)
{
    const QByteArray utf8 = value.toUtf8();
    // A null string is stored as empty text, not SQL NULL. SQLITE_TRANSIENT makes SQLite copy the
    // bytes, as `utf8` dies on return.
    if (sqlite3_bind_text64(m_statement, index + 1, utf8.isNull() ? "" : utf8.constData(), sqlite3_uint64(utf8.size()),
                            SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        fail();
}

void NativeQuery::bind(int index, const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Bool:
        bind(index, value.toLongLong());
        break;
    // An invalid QVariant also lands here and is bound as empty text.
    default:
        bind(index, value.toString());
        break;
    }
}

bool NativeQuery::next()
{
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail();
}

NativeQuery::Kind NativeQuery::kind(int column) const
{
    switch (sqlite3_column_type(m_statement, column)) {
    case SQLITE_NULL:
        return Kind::Null;
    case SQLITE_INTEGER:
        return Kind::Integer;
    case SQLITE_FLOAT:
        return Kind::Real;
    // Blobs are read as text too.
    default:
        return Kind::Text;
    }
}

bool NativeQuery::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

qint64 NativeQuery::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

double NativeQuery::real(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

QString NativeQuery::text(int column) const
{
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    if (!bytes)
        return QString();
    // The length is asked for after the text, so it counts the UTF-8 bytes.
    return QString::fromUtf8(bytes, sqlite3_column_bytes(m_statement, column));
}

std::optional<QByteArrayView> NativeQuery::bytes(int column) const
{
    if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
        return std::nullopt;
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    // The view points into SQLite's own memory: copy it before the next step or reset.
    return QByteArrayView(data, data ? sqlite3_column_bytes(m_statement, column) : 0);
}

QVariant NativeQuery::value(int column) const
{
    switch (kind(column)) {
    case Kind::Null:
        return QVariant();
    case Kind::Integer:
        return integer(column);
    case Kind::Real:
        return real(column);
    case Kind::Text:
        break;
    }
    return text(column);
}

void NativeQuery::fail() const
{
    throw AppError(u"Error de la base de datos: "_s + QString::fromUtf8(sqlite3_errmsg(m_database)));
}
