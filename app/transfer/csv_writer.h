#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// CSV as RFC 4180 writes it, with quotes only where a cell needs them: separator ",", CR LF between
// rows and none after the last, a cell quoted only when it holds a comma, a double quote, a CR or a
// LF, and quotes inside doubled. Every cell is text.
class CsvWriter
{
public:
    void addRow(const QStringList& row);
    // Room for this many characters, so that the text is never moved while it grows.
    void reserve(qsizetype size) { m_text.reserve(size); }
    // The most characters a cell can take once written: every character a doubled quote, and the
    // quotes around it.
    static qsizetype longestCell(const QString& cell) { return 2 * cell.size() + 2; }
    const QString& text() const { return m_text; }
    QString takeText() { return std::exchange(m_text, QString()); }

    static QString write(const QList<QStringList>& rows);

private:
    void appendCell(const QString& cell);

    QString m_text;
    bool m_firstRow = true;
};
