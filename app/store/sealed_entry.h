#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QVariant>

#include <array>
#include <cstdint>
#include <optional>

// A live entry as stored: its texts (the five encrypted ones, the two times and, when it was read
// for an export, the encrypted one-time code secret) one after another in a single buffer, so that
// a row read costs one allocation. The buffer holds no plain text.
class SealedEntry
{
public:
    enum Text : std::uint8_t { Site, Username, Password, Notes, Url, CreatedAt, UpdatedAt, Secret, TextCount };

    qint64 id = 0;
    std::optional<qint64> categoryId;
    bool hasTotp = false; // the Secret text is read only for an export

    // Fills the texts: `textOf(i)` gives the i-th text's stored bytes, nullopt for NULL. (The
    // columns are TEXT: SQLite stores a number given to them as its text.)
    template <typename TextOf> void setTexts(TextOf textOf)
    {
        std::array<std::optional<QByteArrayView>, TextCount> texts;
        qsizetype total = 0;
        for (int i = 0; i < TextCount; ++i) {
            texts[std::size_t(i)] = textOf(i);
            total += texts[std::size_t(i)] ? texts[std::size_t(i)]->size() : 0;
        }
        m_bytes = QByteArray(total, Qt::Uninitialized);
        char* out = m_bytes.data();
        m_nullMask = 0;
        for (int i = 0; i < TextCount; ++i) {
            const auto& text = texts[std::size_t(i)];
            if (!text)
                m_nullMask |= std::uint8_t(1u << i);
            else if (!text->isEmpty())
                out = std::copy(text->begin(), text->end(), out);
            m_ends[std::size_t(i)] = int(out - m_bytes.constData());
        }
    }

    // The stored bytes of a text (empty for NULL).
    QByteArrayView bytes(Text text) const
    {
        const int begin = text == 0 ? 0 : m_ends[std::size_t(text) - 1];
        return QByteArrayView(m_bytes.constData() + begin, m_ends[std::size_t(text)] - begin);
    }
    bool isNull(Text text) const { return m_nullMask & (1u << text); }
    // A time as a record carries it: the text, or null.
    QVariant time(Text text) const { return isNull(text) ? QVariant() : QVariant(QString::fromUtf8(bytes(text))); }

private:
    QByteArray m_bytes;
    std::array<int, TextCount> m_ends{};
    std::uint8_t m_nullMask = 0;
};
