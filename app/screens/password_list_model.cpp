/*
 * Presents a chosen selection of a decrypted list to a view without copying the entries. The model
 * borrows the list by pointer and keeps positions into it, so the list must outlive its use here,
 * and setRows has to be called again when the list or the selection changes.
 */
#include "screens/password_list_model.h"
#include "store/vault_columns.h"

using namespace Qt::StringLiterals;

PasswordListModel::PasswordListModel(QObject* parent)
    : QAbstractListModel(parent)
{
}

void PasswordListModel::setRows(const DecryptedList* all, QList<qsizetype> shown)
{
    beginResetModel();
    m_all = all;
    m_shown = std::move(shown);
    endResetModel();
}

const DecryptedEntry& PasswordListModel::entryAt(int row) const
{
    // With m_shown = {4, 0}, row 1 is entry 0 of the full list. The row must be in range; data
    // checks that first.
    return m_all->at(m_shown.at(row));
}

int PasswordListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() || !m_all ? 0 : int(m_shown.size());
}

QVariant PasswordListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !m_all || index.row() >= m_shown.size())
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
        const DecryptedEntry& entry = entryAt(index.row());
        const QString shown = entry.site.isNull() ? u"Sin Sitio"_s : entry.site;
        // What the row's icon shows, said to assistive technology.
        if (role == Qt::AccessibleTextRole && entry.hasTotp())
            return QString(shown + u", con código de un solo uso"_s);
        return shown;
    }
    case HasTotpRole:
        return entryAt(index.row()).hasTotp();
    case PositionRole:
        // Counts from 1 in the shown order: row 0 gives "#1".
        return QString(u"#"_s + QString::number(index.row() + 1));
    default:
        return {};
    }
}
