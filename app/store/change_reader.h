#pragma once

#include "store/database_helper.h"

#include <QList>
#include <QString>
#include <QVariantList>

class VaultConnection;

// The change records a synchronisation sends, read from the rows, and the counter of what the
// server has taken. Used on the database thread.
class ChangeReader
{
public:
    explicit ChangeReader(VaultConnection& connection);

    // By the rows' times (`since` excluded).
    QList<OrderedJson> entryChangesSince(const QString& since);
    QList<OrderedJson> categoryChangesSince(const QString& since);
    // By the change counter, as DatabaseHelper::getUnsentChanges.
    LocalChanges unsentChanges(int limit);
    // Every row whose id is in (afterId, upToId], deleted ones too, in id order.
    QList<OrderedJson> entriesInIdRange(qint64 afterId, qint64 upToId);
    QList<OrderedJson> categoriesInIdRange(qint64 afterId, qint64 upToId);
    void markSent(qint64 lastChange);
    void markAllUnsent();

private:
    QList<OrderedJson> entryChanges(const QString& condition, const QVariantList& bound, QList<qint64>* changeSeqs);
    QList<OrderedJson> categoryChanges(const QString& condition, const QVariantList& bound, QList<qint64>* changeSeqs);

    VaultConnection& m_connection;
};
