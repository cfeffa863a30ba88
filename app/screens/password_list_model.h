#pragma once

#include "store/decrypted_entry.h"

#include <QAbstractListModel>
#include <QList>

// The rows of the home list: the shown entries, in the order of the full list. Holds positions
// into the home screen's full list rather than copies, so a search keystroke only swaps integers.
class PasswordListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Role {
        PositionRole = Qt::UserRole + 1, // "#n": the row's place in the shown list, from 1
        HasTotpRole,                     // whether the entry has a one-time code secret
    };

    explicit PasswordListModel(QObject* parent = nullptr);

    // `all` must outlive the next call of setRows (the home screen owns it).
    void setRows(const DecryptedList* all, QList<qsizetype> shown);
    const DecryptedEntry& entryAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    const DecryptedList* m_all = nullptr;
    QList<qsizetype> m_shown;
};
