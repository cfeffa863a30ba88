#include "screens/home_page.h"

#include "context/app_context.h"
#include "platform/file_dialogs.h"
#include "platform/pref_keys.h"
#include "platform/preferences_store.h"
#include "protocol/errors.h"
#include "screens/centred_column.h"
#include "screens/cloud_key_prompt.h"
#include "screens/new_category_dialog.h"
#include "screens/password_details_dialog.h"
#include "screens/password_form_dialog.h"
#include "screens/password_list_model.h"
#include "screens/password_list_view.h"
#include "screens/password_row_delegate.h"
#include "screens/settings_screen.h"
#include "screens/vault_sync.h"
#include "screens/while_alive.h"
#include "shell/action_sheet.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/theme.h"
#include "shell/ui_context.h"
#include "shell/widgets/busy_indicator.h"
#include "shell/widgets/choice_chip.h"
#include "shell/widgets/floating_add_button.h"
#include "shell/widgets/page_header.h"
#include "store/entry_decryption_service.h"
#include "store/vault_columns.h"
#include "sync/cloud_connection_service.h"
#include "sync/key_change_service.h"
#include "sync/sync_controller.h"
#include "sync/sync_service.h"
#include "utils/console.h"

#include <QAction>
#include <QButtonGroup>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QThreadPool>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoroFuture>
#include <QCoroTimer>

using namespace Qt::StringLiterals;

namespace {

enum MainView { LoadingView, ListView, EmptyView, LoadErrorView };

// What the error view says of a failed load: a message of this program as it is written, anything
// else in the form every notice gives it.
QString loadErrorText(const std::exception& error)
{
    if (const auto* appError = dynamic_cast<const AppError*>(&error))
        return appError->message();
    return errorText(error);
}

struct ReleasingPool : QThreadPool
{
    ReleasingPool() { setMaxThreadCount(1); }
};

// Freeing (and wiping) ten thousand decrypted entries takes longer than a frame, so a thread of
// its own does it: it never takes the place of a worker decrypting the next load (on two cores it
// used to take one of the two). Not at idle priority: preempted while it holds an allocator's
// lock, it would stall every thread that allocates until a core fell idle.
void releaseOnWorker(DecryptedList&& list)
{
    if (list.isEmpty())
        return;
    static ReleasingPool pool; // waits for what is left at exit
    pool.start([old = std::move(list)]() mutable { old = DecryptedList(); });
}

} // namespace

MyHomePage::SealedVault MyHomePage::readAhead(DatabaseHelper& database)
{
    // What the first load would read, in the same order; nothing of it is a secret.
    return {database.getListedPasswords(), database.getAllCategories()};
}

MyHomePage::MyHomePage(UiContext& ui, QString title, VaultKey key, SealedVault readAhead, QWidget* parent)
    : MyHomePage(ui, std::move(title), std::move(key), parent)
{
    m_readAhead = std::move(readAhead);
}

MyHomePage::MyHomePage(UiContext& ui, QString title, VaultKey key, QWidget* parent)
    : QWidget(parent)
    , m_ui(ui)
    , m_key(std::move(key))
{
    setObjectName(u"homePage"_s);

    m_header = new PageHeader(title, this);
    m_syncButton = m_header->addAction(Theme::Icon::Sync, u"Sincronizar"_s, u"syncButton"_s);
    QToolButton* settings = m_header->addAction(Theme::Icon::Settings, u"Ajustes"_s, u"settingsButton"_s);

    m_search = new QLineEdit;
    m_search->setObjectName(u"searchField"_s);
    m_search->setPlaceholderText(u"Buscar por sitio..."_s);
    // The placeholder goes as soon as something is typed; the name stays for assistive technology.
    m_search->setAccessibleName(u"Buscar por sitio o usuario"_s);
    QAction* searchIcon = m_search->addAction(Theme::icon(Theme::Icon::Search), QLineEdit::LeadingPosition);
    searchIcon->setText(u"Buscar"_s);
    QAction* clearSearch = m_search->addAction(Theme::icon(Theme::Icon::Clear), QLineEdit::TrailingPosition);
    clearSearch->setText(u"Borrar búsqueda"_s);
    clearSearch->setToolTip(u"Borrar búsqueda"_s);
    clearSearch->setVisible(false);
    for (QObject* button : clearSearch->associatedObjects()) {
        if (qobject_cast<QToolButton*>(button))
            button->setObjectName(u"clearSearchButton"_s);
    }
    m_header->setBottomWidget(m_search);

    m_filterBar = new QScrollArea(this);
    m_filterBar->setObjectName(u"categoryFilterBar"_s);
    m_filterBar->setFrameShape(QFrame::NoFrame);
    m_filterBar->setWidgetResizable(true);
    m_filterBar->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_filterBar->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_filterBar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The chips take the keyboard one by one and the bar scrolls to the focused one; the bar itself
    // is no stop of its own.
    m_filterBar->setFocusPolicy(Qt::NoFocus);
    m_filterBar->setAccessibleName(u"Filtrar por categoría"_s);
    m_filterBar->hide();
    m_chips = new QButtonGroup(this);
    m_chips->setExclusive(true);

    m_model = new PasswordListModel(this);
    m_list = new PasswordListView;
    m_list->setAccessibleName(u"Contraseñas"_s);
    m_list->setObjectName(u"passwordList"_s);
    m_list->setModel(m_model);
    m_list->setItemDelegate(new PasswordRowDelegate(m_list));
    m_list->setUniformItemSizes(true);
    // Rows take the list's width: laid out again when it changes, or a narrower window would
    // keep rows of the old width and scroll them sideways.
    m_list->setResizeMode(QListView::Adjust);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setMouseTracking(true);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setCursor(Qt::PointingHandCursor);

    auto* loading = new BusyIndicator(40);
    loading->setObjectName(u"loadingIndicator"_s);
    auto* loadingView = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loadingView);
    loadingLayout->addWidget(loading, 0, Qt::AlignCenter);

    m_emptyText = new QLabel;
    m_emptyText->setObjectName(u"emptyText"_s);
    m_emptyText->setAlignment(Qt::AlignCenter);
    m_emptyText->setWordWrap(true);
    Theme::setRole(m_emptyText, Theme::TextRole::Muted);

    // In place of the list when the vault cannot be read, so that it is never taken for an empty one.
    auto* loadErrorView = new QWidget;
    loadErrorView->setObjectName(u"loadErrorView"_s);
    auto* errorColumn = new CentredColumn(loadErrorView);
    auto* errorTitle = new QLabel(u"No se puede abrir la bóveda"_s);
    errorTitle->setObjectName(u"loadErrorTitle"_s);
    errorTitle->setAlignment(Qt::AlignCenter);
    errorTitle->setWordWrap(true);
    Theme::setRole(errorTitle, Theme::TextRole::Title);
    m_loadErrorText = new QLabel;
    m_loadErrorText->setObjectName(u"loadErrorText"_s);
    m_loadErrorText->setAlignment(Qt::AlignCenter);
    m_loadErrorText->setWordWrap(true);
    m_loadErrorText->setTextFormat(Qt::PlainText); // a message may quote a path
    m_loadErrorText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Theme::setRole(m_loadErrorText, Theme::TextRole::Body);
    auto* retry = new QPushButton(u"Reintentar"_s);
    retry->setObjectName(u"retryLoadButton"_s);
    retry->setAccessibleName(u"Reintentar abrir la bóveda"_s);
    Theme::setVariant(retry, Theme::ButtonVariant::Filled);
    auto* openFolder = new QPushButton(Theme::icon(Theme::Icon::Folder), u"Abrir carpeta"_s);
    openFolder->setObjectName(u"openVaultFolderButton"_s);
    openFolder->setAccessibleName(u"Abrir la carpeta de la bóveda"_s);
    Theme::setVariant(openFolder, Theme::ButtonVariant::Outlined);
    auto* errorButtons = new QHBoxLayout;
    errorButtons->setSpacing(Theme::kSpaceS);
    errorButtons->addStretch(1);
    for (QPushButton* button : {retry, openFolder}) {
        button->setAutoDefault(true); // Enter presses it, as Space does
        errorButtons->addWidget(button);
    }
    errorButtons->addStretch(1);
    errorColumn->content()->addWidget(errorTitle);
    errorColumn->content()->addWidget(m_loadErrorText);
    errorColumn->content()->addLayout(errorButtons);
    errorColumn->placeIn(loadErrorView);

    m_main = new QStackedWidget;
    m_main->setObjectName(u"mainArea"_s);
    m_main->insertWidget(LoadingView, loadingView);
    m_main->insertWidget(ListView, m_list);
    m_main->insertWidget(EmptyView, m_emptyText);
    m_main->insertWidget(LoadErrorView, loadErrorView);

    // The syncing cover lies over the list only: header, search, filter and add button stay usable.
    m_syncCover = new QWidget;
    m_syncCover->setObjectName(u"syncingCover"_s);
    m_syncCover->setAttribute(Qt::WA_StyledBackground);
    m_syncCover->setStyleSheet(u"#syncingCover { background-color: rgba(0, 0, 0, 138); }"_s);
    auto* syncIndicator = new BusyIndicator(40);
    syncIndicator->setColor(Qt::white);
    auto* syncText = new QLabel(u"Sincronizando..."_s);
    Theme::setRole(syncText, Theme::TextRole::OnDark);
    auto* coverLayout = new QVBoxLayout(m_syncCover);
    coverLayout->addStretch(1);
    coverLayout->addWidget(syncIndicator, 0, Qt::AlignHCenter);
    coverLayout->addSpacing(Theme::kSpaceL);
    coverLayout->addWidget(syncText, 0, Qt::AlignHCenter);
    coverLayout->addStretch(1);
    m_syncCover->hide();

    auto* mainArea = new QWidget(this);
    auto* mainLayout = new QGridLayout(mainArea);
    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->addWidget(m_main, 0, 0);
    mainLayout->addWidget(m_syncCover, 0, 0);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_header);
    layout->addWidget(m_filterBar);
    layout->addWidget(mainArea, 1);

    m_addButton = new FloatingAddButton(this);
    m_addButton->setObjectName(u"addButton"_s);
    m_addButton->setToolTip(u"Agregar"_s);
    m_addButton->setAccessibleName(u"Agregar"_s);
    m_addButton->setAccessibleDescription(u"Nueva contraseña o nueva categoría"_s);

    connect(m_search, &QLineEdit::textChanged, this, [this, clearSearch](const QString& text) {
        clearSearch->setVisible(!text.isEmpty());
        filterPasswords();
    });
    connect(clearSearch, &QAction::triggered, m_search, &QLineEdit::clear);
    connect(m_list, &PasswordListView::rowActivated, this, [this](int row) { openPasswordDetails(row); });
    connect(m_syncButton, &QToolButton::clicked, this, [this] { runSynchronization(false); });
    connect(settings, &QToolButton::clicked, this, &MyHomePage::openSettings);
    connect(m_addButton, &QAbstractButton::clicked, this, [this] { showAddOptionsSheet(); });
    connect(retry, &QPushButton::clicked, this, &MyHomePage::retryLoad);
    connect(openFolder, &QPushButton::clicked, this, &MyHomePage::openVaultFolder);

    // The keyboard starts in the search field: typing at once narrows the list.
    Navigator::setFirstFocus(this, m_search);
    filterPasswords();
}

MyHomePage::~MyHomePage()
{
    // The model points into the list this page owns; let it forget before the list goes.
    m_model->setRows(nullptr, {});
    releaseOnWorker(std::move(m_allPasswords));
}

void MyHomePage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The vault is read at once: the reads and the decryption run on other threads while this one
    // draws the first frame, with its busy indicator.
    if (!m_loadRequested) {
        m_loadRequested = true;
        loadInitialData();
    }
}

QCoro::Task<MyHomePage::VaultLists> MyHomePage::readVault(DatabaseHelper& database, VaultKey key,
                                                          std::optional<SealedVault> readAhead)
{
    if (readAhead) {
        // Read while the key was derived: only the decryption is left, spread over the workers.
        QList<SealedEntry> entryRows = co_await readAhead->entries;
        auto passwordsDecrypted = EntryDecryptionService::decryptPasswords(std::move(entryRows), key);
        RecordList categoryRows = co_await readAhead->categories;
        auto categoriesDecrypted = EntryDecryptionService::decryptCategories(std::move(categoryRows), key);
        readAhead.reset(); // the futures hold the rows too
        VaultLists lists;
        lists.passwords = co_await passwordsDecrypted;
        lists.categories = co_await categoriesDecrypted;
        co_return lists;
    }
    // Both reads are queued on the database thread at once, the few categories first: they are
    // decrypted while the entries are read, and the entries while the rest of them are read.
    // Every hop back to this thread costs time when the machine is busy.
    auto categoriesRead = database.getAllCategories();
    auto passwordsLoaded = EntryDecryptionService::loadPasswords(database, key);
    RecordList categoryRecords = co_await categoriesRead;
    categoriesRead = {};
    auto categoriesDecrypted = EntryDecryptionService::decryptCategories(std::move(categoryRecords), key);
    VaultLists lists;
    lists.passwords = co_await passwordsLoaded;
    lists.categories = co_await categoriesDecrypted;
    co_return lists;
}

void MyHomePage::showVault(VaultLists lists)
{
    releaseOnWorker(std::exchange(m_allPasswords, std::move(lists.passwords)));
    const bool categoriesChanged = lists.categories != m_categories;
    m_categories = std::move(lists.categories);
    // A reload that brings the same categories keeps the chips as they are.
    if (categoriesChanged || m_chips->buttons().isEmpty())
        rebuildCategoryChips();
    filterPasswords();
}

QCoro::Task<> MyHomePage::loadInitialData()
{
    QPointer<MyHomePage> self(this);
    AppContext& app = m_ui.app;
    const VaultKey key = m_key;
    try {
        // The reads start now, on the other threads, while this one draws the first frame. What they
        // bring is taken up from the event loop, never inside the event that started the load (a
        // small vault may be read and decrypted before this step would otherwise wait).
        auto reading = readVault(app.database(), key, std::exchange(m_readAhead, std::nullopt));
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        if (!self)
            co_return;
        VaultLists lists = co_await reading;
        // Gone with the page, the context may be gone too.
        if (!self)
            co_return;
        m_apiToken = CloudConnectionService::loadStoredToken(app, key);
        m_deviceId = app.preferences().getString(QString::fromLatin1(Prefs::kDeviceId));
        m_isLoading = false;
        m_loadError.reset();
        showVault(std::move(lists));
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        m_ui.notices.show(u"Error al cargar datos: "_s + errorText(e), NoticeColour::Failure);
        m_isLoading = false;
        m_loadError = loadErrorText(e);
        // What an earlier load showed is no longer the vault's word; nothing of it stays listed.
        m_model->setRows(nullptr, {});
        releaseOnWorker(std::exchange(m_allPasswords, {}));
        filterPasswords();
        Q_EMIT loadFinished();
        co_return;
    }
    Q_EMIT loadFinished();
    if (m_apiToken && !m_apiToken->isEmpty())
        runSynchronization(true);
}

void MyHomePage::retryLoad()
{
    m_isLoading = true;
    m_loadError.reset();
    refreshView();
    loadInitialData();
}

void MyHomePage::openVaultFolder()
{
    m_ui.app.fileDialogs().openFolder(QFileInfo(m_ui.app.database().databasePath()).absolutePath());
}

void MyHomePage::filterPasswords()
{
    const QString term = m_search->text().toLower();
    QList<qsizetype> shown = m_allPasswords.positionsWhere([&](const DecryptedEntry& entry) {
        if (m_selectedCategoryId && entry.categoryId() != m_selectedCategoryId)
            return false;
        return term.isEmpty() || entry.siteKey.contains(term) || entry.usernameKey.contains(term);
    });
    m_model->setRows(&m_allPasswords, std::move(shown));
    refreshView();
}

void MyHomePage::refreshView()
{
    const bool failed = m_loadError.has_value();
    m_header->setSubtitle(failed ? QString()
                                 : u"%1 de %2 contraseñas"_s.arg(m_model->rowCount()).arg(m_allPasswords.size()));
    // A vault that cannot be read takes nothing: no adding, no searching, no choosing a category
    // and no synchronisation until a load succeeds.
    m_filterBar->setVisible(!m_isLoading && !failed);
    m_search->setEnabled(!failed);
    m_addButton->setEnabled(!failed);
    m_addButton->setVisible(!failed);
    if (m_isLoading) {
        m_main->setCurrentIndex(LoadingView);
    } else if (failed) {
        m_loadErrorText->setText(*m_loadError);
        m_main->setCurrentIndex(LoadErrorView);
    } else if (m_model->rowCount() > 0) {
        m_main->setCurrentIndex(ListView);
    } else {
        const bool narrowed = !m_search->text().isEmpty() || m_selectedCategoryId.has_value();
        m_emptyText->setText(narrowed ? u"No se encontraron resultados"_s
                                      : u"No hay contraseñas guardadas.\nPresiona + para agregar una."_s);
        m_main->setCurrentIndex(EmptyView);
    }
    m_syncButton->setEnabled(!failed && m_apiToken && !m_apiToken->isEmpty() && !m_isSyncing);
    m_syncCover->setVisible(m_isSyncing);
}

void MyHomePage::rebuildCategoryChips()
{
    for (QAbstractButton* chip : m_chips->buttons()) {
        m_chips->removeButton(chip);
        chip->deleteLater();
    }
    auto* row = new QWidget;
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(Theme::kSpaceL, Theme::kSpaceS, Theme::kSpaceL, Theme::kSpaceS);
    rowLayout->setSpacing(Theme::kSpaceS);

    auto addChip = [&](const QString& text, std::optional<qint64> categoryId, const QString& name) {
        auto* chip = new ChoiceChip(text, row);
        chip->setObjectName(name);
        chip->setChecked(categoryId == m_selectedCategoryId);
        m_chips->addButton(chip);
        rowLayout->addWidget(chip);
        // Toggled, not clicked: a chip chosen by assistive technology is toggled without a click.
        connect(chip, &QAbstractButton::toggled, this, [this, categoryId](bool chosen) {
            if (chosen)
                chooseCategory(categoryId);
        });
    };
    addChip(u"Todas"_s, std::nullopt, u"categoryChip_all"_s);
    for (const Record& category : std::as_const(m_categories)) {
        const qint64 id = category.value(VaultColumns::kId).toLongLong();
        addChip(category.value(VaultColumns::kName).toString(), id, u"categoryChip_"_s + QString::number(id));
    }
    rowLayout->addStretch(1);
    m_filterBar->setWidget(row); // deletes the previous row
    m_filterBar->setFixedHeight(row->sizeHint().height() + m_filterBar->horizontalScrollBar()->sizeHint().height() / 2);
    placeChipsInTabOrder();
}

// New chips would come last in the tab order, after the list and the add button; they belong
// between the search field and the list, as they are read.
void MyHomePage::placeChipsInTabOrder()
{
    QWidget* previous = m_search;
    for (QAbstractButton* chip : m_chips->buttons()) {
        setTabOrder(previous, chip);
        previous = chip;
    }
    setTabOrder(previous, m_list);
}

void MyHomePage::chooseCategory(std::optional<qint64> categoryId)
{
    // Choosing the chosen chip again keeps the filter: it is left only for another choice.
    if (categoryId == m_selectedCategoryId)
        return;
    m_selectedCategoryId = categoryId;
    filterPasswords();
}

QCoro::Task<> MyHomePage::showAddOptionsSheet()
{
    QPointer<MyHomePage> self(this);
    QList<ActionSheetItem> items;
    items.append({Theme::icon(Theme::Icon::Key), u"Nueva Contraseña"_s, u"newPasswordAction"_s});
    items.append({Theme::icon(Theme::Icon::Category), u"Nueva Categoría"_s, u"newCategoryAction"_s});
    const int choice = co_await ActionSheet::choose(m_ui.navigator, std::move(items), u"Agregar"_s);
    if (!self)
        co_return;
    if (choice == 0)
        showAddPasswordDialog();
    else if (choice == 1)
        showAddCategoryDialog();
}

void MyHomePage::showAddCategoryDialog()
{
    auto* dialog = new NewCategoryDialog(
        whileAlive(this, [](MyHomePage& page, QString name) { return page.addCategory(std::move(name)); }));
    m_ui.navigator.showDialog(dialog);
}

QCoro::Task<> MyHomePage::addCategory(QString name)
{
    QPointer<MyHomePage> self(this);
    co_await m_ui.app.database().addCategory(std::move(name), m_key);
    if (self)
        co_await loadInitialData();
}

void MyHomePage::showAddPasswordDialog()
{
    auto* dialog = new PasswordFormDialog(
        m_ui,
        whileAlive(this, [](MyHomePage& page, QVariantMap values) { return page.addPassword(std::move(values)); }),
        std::nullopt, m_categories);
    m_ui.navigator.showDialog(dialog);
}

QCoro::Task<> MyHomePage::addPassword(QVariantMap values)
{
    QPointer<MyHomePage> self(this);
    co_await m_ui.app.database().addPassword(std::move(values), m_key);
    if (self)
        co_await loadInitialData();
}

QCoro::Task<> MyHomePage::openPasswordDetails(int row)
{
    const DecryptedEntry& listed = m_model->entryAt(row);
    if (!listed.hasTotp()) {
        Record values = listed.toRecord();
        showPasswordDetailsDialog(values);
        releaseTexts(values);
        co_return;
    }
    // The one-time code secret is read and decrypted for the one entry opened, never for the list.
    // One opening at a time: a second press while it is read would open the entry twice.
    if (m_isOpeningEntry)
        co_return;
    m_isOpeningEntry = true;
    QPointer<MyHomePage> self(this);
    Record values = listed.toRecord();
    std::optional<QString> sealed;
    try {
        auto reading = m_ui.app.database().getTotpSecret(values.value(VaultColumns::kId).toLongLong());
        sealed = co_await reading;
    } catch (const std::exception& e) {
        if (self)
            m_ui.notices.show(u"Error al abrir la entrada: "_s + errorText(e), NoticeColour::Failure);
    }
    if (!self)
        co_return;
    m_isOpeningEntry = false;
    if (!sealed)
        co_return;
    Record shown = EntryDecryptionService::withSecret(values, *sealed, m_key);
    releaseTexts(values);
    showPasswordDetailsDialog(shown);
    releaseTexts(shown);
}

void MyHomePage::showPasswordDetailsDialog(const Record& entry)
{
    QPointer<MyHomePage> self(this);
    auto* dialog = new PasswordDetailsDialog(m_ui, entry);
    QPointer<PasswordDetailsDialog> details(dialog);
    dialog->setOnEdit([self, details](const Record& shown) {
        // A copy: the dialog and its entry go with the reject.
        const Record entry = shown;
        if (details)
            details->reject();
        if (self)
            self->showEditPasswordDialog(entry);
    });
    dialog->setOnDelete([self, details, id = entry.value(VaultColumns::kId).toLongLong()] {
        if (details)
            details->reject();
        if (self)
            self->deletePassword(id);
    });
    m_ui.navigator.showDialog(dialog);
}

void MyHomePage::showEditPasswordDialog(const Record& entry)
{
    const qint64 id = entry.value(VaultColumns::kId).toLongLong();
    auto* dialog = new PasswordFormDialog(
        m_ui,
        whileAlive(this,
                   [id](MyHomePage& page, QVariantMap values) { return page.updatePassword(id, std::move(values)); }),
        entry, m_categories);
    m_ui.navigator.showDialog(dialog);
}

QCoro::Task<> MyHomePage::updatePassword(qint64 id, QVariantMap values)
{
    QPointer<MyHomePage> self(this);
    co_await m_ui.app.database().updatePassword(id, std::move(values), m_key);
    if (self)
        co_await loadInitialData();
}

QCoro::Task<> MyHomePage::deletePassword(qint64 id)
{
    QPointer<MyHomePage> self(this);
    try {
        co_await m_ui.app.database().deletePassword(id);
    } catch (const std::exception&) {
        // The entry stays listed, which is all the user learns of it.
        co_return;
    }
    if (self)
        co_await loadInitialData();
}

// Back from the settings, the vault is read again: imported entries, changed categories and a new
// token show at once.
void MyHomePage::openSettings()
{
    auto* page = new SettingsScreen(m_ui, m_key);
    connect(page, &SettingsScreen::closed, this, [this] { loadInitialData(); });
    m_ui.navigator.push(page);
}

void MyHomePage::setSyncing(bool syncing)
{
    m_isSyncing = syncing;
    refreshView();
}

void MyHomePage::runSynchronization(bool isAutomatic)
{
    const bool connected = m_apiToken && !m_apiToken->isEmpty() && m_deviceId && !m_deviceId->isEmpty();
    if (!connected) {
        if (!isAutomatic)
            m_ui.notices.show(u"Falta el token o el ID del dispositivo."_s);
        return;
    }
    // The cover goes up at the press, also when the run has to wait for one in flight; the
    // button is disabled with it, so a second press cannot queue another.
    if (!isAutomatic)
        setSyncing(true);
    // Runs never overlap: two merges at once could insert one uuid twice. A press is carried by
    // the run that starts now or by the one that follows the run in flight.
    const quint64 run = syncController().request(*m_apiToken, *m_deviceId, !isAutomatic);
    if (!isAutomatic) {
        m_manualRun = run;
        if (run == 0)
            setSyncing(false);
    }
}

SyncController& MyHomePage::syncController()
{
    SyncController& sync = vaultSync(m_ui);
    if (m_sync != &sync) {
        m_sync = &sync;
        connect(&sync, &SyncController::runFinished, this,
                [this](quint64 run, bool, std::exception_ptr failure) { showSyncOutcome(run, std::move(failure)); });
    }
    return sync;
}

QCoro::Task<> MyHomePage::showSyncOutcome(quint64 run, std::exception_ptr failure)
{
    QPointer<MyHomePage> self(this);
    const bool pressed = m_manualRun != 0 && run >= m_manualRun;
    if (pressed)
        m_manualRun = 0;
    // A wipe order takes the whole window away; the cover stays until it does.
    if (failure && SyncService::isRemoteWipeOrder(failure))
        co_return;
    // Another device changed the master password: this one takes it over before it syncs again.
    if (failure && KeyChangeService::isKeyGenerationChange(failure)) {
        if (pressed)
            setSyncing(false);
        promptForCloudKey(m_ui, m_key);
        co_return;
    }
    if (!failure) {
        try {
            VaultLists lists = co_await readVault(m_ui.app.database(), m_key);
            if (!self)
                co_return;
            showVault(std::move(lists));
        } catch (...) {
            failure = std::current_exception();
            if (!self)
                co_return;
            if (!pressed)
                consoleLine(u"Error en sincronización automática: "_s + errorText(failure));
        }
    }
    if (!pressed)
        co_return;
    if (failure)
        m_ui.notices.show(u"Error de sincronización: "_s + errorText(failure));
    else
        m_ui.notices.show(u"Sincronización completada."_s, NoticeColour::Success);
    setSyncing(false);
}
