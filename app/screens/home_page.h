#pragma once

#include "crypto/vault_key.h"
#include "store/database_helper.h"
#include "store/decrypted_entry.h"

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <exception>
#include <optional>

class FloatingAddButton;
class SyncController;
class PageHeader;
class PasswordListModel;
class PasswordListView;
class QButtonGroup;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QToolButton;
struct UiContext;

// The unlocked vault: every live entry decrypted and listed, with search, a category filter,
// adding, viewing, editing and deleting entries, synchronisation and the way to the settings.
// Holds the vault key; the key goes when the page goes (a lock removes every page).
class MyHomePage : public QWidget
{
    Q_OBJECT
public:
    static inline const QString kTitle = QStringLiteral("Gestor de Contraseñas");

    // The vault's stored rows, read before the key is known (while it is derived): the page's first
    // load decrypts them instead of reading the vault again.
    struct SealedVault
    {
        QFuture<QList<SealedEntry>> entries;
        QFuture<RecordList> categories;
    };
    static SealedVault readAhead(DatabaseHelper& database);

    MyHomePage(UiContext& ui, QString title, VaultKey key, QWidget* parent = nullptr);
    MyHomePage(UiContext& ui, QString title, VaultKey key, SealedVault readAhead, QWidget* parent = nullptr);
    ~MyHomePage() override;

Q_SIGNALS:
    // A load of the vault has ended, whether it succeeded or not.
    void loadFinished();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct VaultLists
    {
        DecryptedList passwords;
        RecordList categories;
    };
    static QCoro::Task<VaultLists> readVault(DatabaseHelper& database, VaultKey key,
                                             std::optional<SealedVault> readAhead = std::nullopt);
    void showVault(VaultLists lists);

    QCoro::Task<> loadInitialData();
    void retryLoad();
    void openVaultFolder();
    void filterPasswords();
    void refreshView();
    void rebuildCategoryChips();
    void placeChipsInTabOrder();
    void chooseCategory(std::optional<qint64> categoryId);

    QCoro::Task<> showAddOptionsSheet();
    void showAddCategoryDialog();
    QCoro::Task<> addCategory(QString name);
    void showAddPasswordDialog();
    QCoro::Task<> addPassword(QVariantMap values);
    QCoro::Task<> openPasswordDetails(int row);
    void showPasswordDetailsDialog(const Record& entry);
    void showEditPasswordDialog(const Record& entry);
    QCoro::Task<> updatePassword(qint64 id, QVariantMap values);
    QCoro::Task<> deletePassword(qint64 id);
    void openSettings();

    // Runs go through the open vault's controller, shared by its pages: they never overlap, and
    // a lock ends them. Every finished run reloads the page; the press of this page's button is
    // answered by the run that carries it.
    void runSynchronization(bool isAutomatic);
    SyncController& syncController();
    QCoro::Task<> showSyncOutcome(quint64 run, std::exception_ptr failure);
    void setSyncing(bool syncing);

    UiContext& m_ui;
    VaultKey m_key;
    std::optional<SealedVault> m_readAhead; // for the first load only

    bool m_isLoading = true;
    bool m_isSyncing = false;
    bool m_loadRequested = false;
    bool m_isOpeningEntry = false;
    quint64 m_manualRun = 0; // the run that answers the last press of the sync button, 0: none
    std::optional<QString> m_apiToken;
    std::optional<QString> m_deviceId;
    DecryptedList m_allPasswords;
    RecordList m_categories;
    std::optional<qint64> m_selectedCategoryId;
    std::optional<QString> m_loadError; // the last load failed: why, as the error view says it

    PageHeader* m_header;
    QToolButton* m_syncButton;
    QLineEdit* m_search;
    QScrollArea* m_filterBar;
    QButtonGroup* m_chips;
    QStackedWidget* m_main;
    PasswordListView* m_list;
    QLabel* m_emptyText;
    QLabel* m_loadErrorText;
    QWidget* m_syncCover;
    PasswordListModel* m_model;
    FloatingAddButton* m_addButton;
    QPointer<SyncController> m_sync; // the controller this page follows
};
