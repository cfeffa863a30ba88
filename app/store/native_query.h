#pragma once

#include <QByteArrayView>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;

// A read straight through SQLite's own interface, for the big reads (every live row, every change):
// the driver turns each value into a QVariant through several conversions, which costs three times
// the read itself. The statement is the connection's, prepared once and kept (see VaultConnection);
// the query resets it when it goes, so it is never left open across jobs. Database thread only.
class NativeQuery
{
public:
    NativeQuery(sqlite3* database, sqlite3_stmt* statement);
    ~NativeQuery();
    NativeQuery(const NativeQuery&) = delete;
    NativeQuery& operator=(const NativeQuery&) = delete;

    // Values are bound from 0, as QSqlQuery numbers them.
    void bind(int index, qint64 value);
    void bind(int index, const QString& value); // a null text binds as the empty text, never NULL
    void bind(int index, const QVariant& value);

    // The next row; false once there are no more. A failure of SQLite throws AppError.
    bool next();

    // What a column of the current row holds; a blob reads as Text.
    enum class Kind { Null, Integer, Real, Text };
    Kind kind(int column) const;
    bool isNull(int column) const;
    qint64 integer(int column) const;
    double real(int column) const;
    // Stored text (or blob) as UTF-8; NULL reads as the null text.
    QString text(int column) const;
    // The stored bytes of a text or blob (a number as its text), valid until the next step; nullopt
    // for NULL.
    std::optional<QByteArrayView> bytes(int column) const;
    // NULL as an invalid QVariant, integers as qint64, reals as double, texts and blobs as QString.
    QVariant value(int column) const;

private:
    [[noreturn]] void fail() const;

    sqlite3* m_database;
    sqlite3_stmt* m_statement;
};
