#pragma once

#include "crypto/vault_key.h"
#include "store/database_helper.h"

#include <QCoroTask>
#include <QWidget>

class QStackedWidget;
class QVBoxLayout;
struct UiContext;

// The vault's categories with their names decrypted, each to be renamed or deleted. Categories are
// created on the home screen; the home screen shows the changes when the settings are left.
class ManageCategoriesScreen : public QWidget
{
    Q_OBJECT
public:
    ManageCategoriesScreen(UiContext& ui, VaultKey key, QWidget* parent = nullptr);

    bool isLoading() const { return m_isLoading; }

Q_SIGNALS:
    // A load of the list has ended, whether it succeeded or not.
    void loadFinished();

private:
    QCoro::Task<> loadAndDecryptCategories();
    QCoro::Task<> renameCategory(qint64 id, QString currentName);
    QCoro::Task<> deleteCategory(qint64 id, QString name);
    QCoro::Task<> saveNewName(qint64 id, QString name);
    QCoro::Task<> removeCategory(qint64 id);
    void setLoading(bool loading);
    void showCategories();

    UiContext& m_ui;
    VaultKey m_key;
    RecordList m_categories;
    bool m_isLoading = true;

    QStackedWidget* m_views;
    QWidget* m_rows;
    QVBoxLayout* m_rowsLayout;
};
