#pragma once

#include <QtGlobal>

// The request bodies the server holds at once, across all connections. A connection takes its
// body's share when the head announces it and gives it back once the reply is out, so that many
// large bodies at once are turned away instead of filling memory. Lives on the listening thread.
class BodyAllowance
{
public:
    explicit BodyAllowance(qint64 limit)
        : m_limit(limit)
    {
    }

    // False (and nothing taken) when the share does not fit beside those already taken.
    bool take(qint64 bytes)
    {
        if (bytes > m_limit - m_taken)
            return false;
        m_taken += bytes;
        return true;
    }
    void giveBack(qint64 bytes) { m_taken -= bytes; }

    qint64 taken() const { return m_taken; }

private:
    qint64 m_limit;
    qint64 m_taken = 0;
};
