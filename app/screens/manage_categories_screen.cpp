/*
 * Builds a page of vault categories and runs their renaming and deletion. A load reads the
 * records, decrypts them with the screen's key into `m_categories`, and `showCategories` rebuilds
 * the rows from that list. A row button opens a dialog whose confirm action calls back into the
 * screen, which writes to the database and then starts a fresh load, so the rows are not patched
 * in place. Since the steps are coroutines that can outlive the page, they hold a `QPointer` to it
 * and test that before touching members after a wait.
 */
#include "screens/manage_categories_screen.h"

#include "context/app_context.h"
#include "protocol/errors.h"
#include "screens/confirmation_dialog.h"
#include "screens/rename_category_dialog.h"
#include "screens/while_alive.h"
#include "shell/navigator.h"
#include "shell/notices.h"
#include "shell/theme.h"
#include "shell/ui_context.h"
#include "shell/widgets/busy_indicator.h"
#include "shell/widgets/page_header.h"
#include "store/entry_decryption_service.h"
#include "store/vault_columns.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoroFuture>

using namespace Qt::StringLiterals;

namespace {

// The values double as page indexes of `m_views`, so the pages must be inserted in this order:
// loading at 0, empty at 1, list at 2.
enum View { LoadingView, EmptyView, ListView };

const QString kId = VaultColumns::kId;
const QString kName = VaultColumns::kName;

} // namespace

ManageCategoriesScreen::ManageCategoriesScreen(UiContext& ui, VaultKey key, QWidget* parent)
    : QWidget(parent)
    , m_ui(ui)
    , m_key(std::move(key))
{
    setObjectName(u"manageCategoriesScreen"_s);

    auto* header = new PageHeader(u"Gestionar Categorías"_s, this);
    connect(header->addBackButton(), &QToolButton::clicked, this, [this] {
        // Pops only while this screen is the current page, so a late click cannot take another
        // page off the navigator.
        if (m_ui.navigator.currentPage() == this)
            m_ui.navigator.pop();
    });

    auto* loading = new BusyIndicator(40);
    loading->setObjectName(u"loadingIndicator"_s);
    auto* loadingView = new QWidget;
    auto* loadingLayout = new QVBoxLayout(loadingView);
    loadingLayout->addWidget(loading, 0, Qt::AlignCenter);

    auto* empty = new QLabel(u"No has creado ninguna categoría."_s);
    empty->setObjectName(u"emptyText"_s);
    empty->setAlignment(Qt::AlignCenter);
    empty->setWordWrap(true);
    Theme::setRole(empty, Theme::TextRole::Muted);

    m_rows = new QWidget;
    m_rows->setObjectName(u"categoryList"_s);
    m_rowsLayout = new QVBoxLayout(m_rows);
    m_rowsLayout->setContentsMargins(0, Theme::kSpaceS, 0, Theme::kSpaceS);
    m_rowsLayout->setSpacing(0);
    // The stretch stays the last item of the layout for good: it pushes the rows to the top, and
    // `showCategories` counts on it when clearing and inserting.
    m_rowsLayout->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(u"categoryScroll"_s);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus); // the rows' buttons take the keyboard; the list scrolls to them
    scroll->setWidget(m_rows);

    m_views = new QStackedWidget(this);
    m_views->insertWidget(LoadingView, loadingView);
    m_views->insertWidget(EmptyView, empty);
    m_views->insertWidget(ListView, scroll);
    m_views->setCurrentIndex(LoadingView);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addWidget(m_views, 1);

    // The load starts from the event loop, after the constructor has returned, so whoever creates
    // the screen can still connect to `loadFinished` first. With `this` as context, the call is
    // dropped if the screen is destroyed before then.
    QTimer::singleShot(0, this, [this] { loadAndDecryptCategories(); });
}

// Ending the loading state rebuilds the rows from `m_categories`, whatever that holds, so the list
// must be assigned before this is called with false.
void ManageCategoriesScreen::setLoading(bool loading)
{
    m_isLoading = loading;
    if (loading)
        m_views->setCurrentIndex(LoadingView);
    else
        showCategories();
}

// Fetches, decrypts, then swaps in the result. The screen may be destroyed during either wait, so
// `self` is tested after each one, and also in the catch block, before a member is used.
QCoro::Task<> ManageCategoriesScreen::loadAndDecryptCategories()
{
    setLoading(true);
    QPointer<ManageCategoriesScreen> self(this);
    UiContext& ui = m_ui;
    try {
        QFuture<RecordList> fetching = ui.app.database().getAllCategories();
        RecordList records = co_await fetching;
        if (!self)
            co_return; // the key went with the screen
        RecordList categories = co_await EntryDecryptionService::decryptCategories(std::move(records), m_key);
        if (!self)
            co_return;
        // Assigned only once both steps have succeeded, so an exception from either leaves the
        // former list whole.
        m_categories = std::move(categories);
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        // The list keeps what it showed before.
        ui.notices.show(u"Error al cargar categorías: "_s + errorText(e), NoticeColour::Failure);
    }
    setLoading(false);
    // Emitted after the view has been switched, so a listener finds `isLoading()` false and the
    // rows already built.
    Q_EMIT loadFinished();
}

void ManageCategoriesScreen::showCategories()
{
    // Empties the layout down to its stretch: with three rows the count is 4, and three passes
    // bring it to 1. `takeAt` hands over the layout item, and deleting that does not delete its
    // widget, so both are deleted here.
    while (m_rowsLayout->count() > 1) {
        QLayoutItem* item = m_rowsLayout->takeAt(0);
        delete item->widget();
        delete item;
    }
    if (m_categories.isEmpty()) {
        m_views->setCurrentIndex(EmptyView);
        return;
    }
    const QColor red = Theme::scheme().error;
    // Rows go in at 0, 1, 2 and so on, which keeps the order of `m_categories` and leaves the
    // stretch behind them.
    int position = 0;
    for (const Record& category : std::as_const(m_categories)) {
        const qint64 id = category.value(kId).toLongLong();
        const QString name = category.value(kName).toString();

        auto* row = new QWidget;
        row->setObjectName(u"categoryRow"_s);
        auto* nameLabel = new QLabel(name, row);
        nameLabel->setObjectName(u"categoryName"_s);
        // Names are free text, so one that contains markup is shown literally instead of being
        // rendered.
        nameLabel->setTextFormat(Qt::PlainText);
        nameLabel->setWordWrap(true);
        Theme::setRole(nameLabel, Theme::TextRole::Body);
        QToolButton* rename = Theme::iconButton(Theme::Icon::Edit, u"Renombrar"_s, u"renameButton"_s, row);
        QToolButton* remove = Theme::iconButton(Theme::Icon::Delete, u"Eliminar"_s, u"deleteButton"_s, row);
        // In a list every row has the same two buttons: the name says which category each one is for.
        rename->setAccessibleName(u"Renombrar la categoría "_s + name);
        remove->setAccessibleName(u"Eliminar la categoría "_s + name);
        remove->setIcon(Theme::icon(Theme::Icon::Delete, red));

        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(Theme::kSpaceL, Theme::kSpaceXs, Theme::kSpaceS, Theme::kSpaceXs);
        rowLayout->setSpacing(Theme::kSpaceXs);
        rowLayout->addWidget(nameLabel, 1);
        rowLayout->addWidget(rename);
        rowLayout->addWidget(remove);

        // The id and name are captured by value because `category` refers into `m_categories`,
        // which a later load replaces.
        connect(rename, &QToolButton::clicked, this, [this, id, name] { renameCategory(id, name); });
        connect(remove, &QToolButton::clicked, this, [this, id, name] { deleteCategory(id, name); });
        m_rowsLayout->insertWidget(position++, row);
    }
    m_views->setCurrentIndex(ListView);
}

// Shows the dialog and waits for it; the writing is done by `saveNewName`, which the dialog
// reaches through its save action. `currentName` is taken by value because a coroutine keeps a
// copy of such a parameter across its waits, whereas a reference could dangle.
QCoro::Task<> ManageCategoriesScreen::renameCategory(qint64 id, QString currentName)
{
    auto* dialog =
        new RenameCategoryDialog(currentName, whileAlive(this, [id](ManageCategoriesScreen& screen, QString name) {
                                     return screen.saveNewName(id, std::move(name));
                                 }));
    co_await m_ui.navigator.showDialog(dialog);
}

QCoro::Task<> ManageCategoriesScreen::saveNewName(qint64 id, QString name)
{
    QPointer<ManageCategoriesScreen> self(this);
    QFuture<int> updating = m_ui.app.database().updateCategory(id, name, m_key);
    co_await updating; // a failure reaches the dialog, which stays open
    // The reload is started but not awaited, so this task, and the dialog waiting on it, ends as
    // soon as the update is done.
    if (self)
        loadAndDecryptCategories();
}

QCoro::Task<> ManageCategoriesScreen::deleteCategory(qint64 id, QString name)
{
    auto* dialog = new ConfirmationDialog(u"Eliminar Categoría"_s,
                                          u"¿Estás seguro de que quieres eliminar la categoría \""_s + name +
                                              u"\"? Las contraseñas asociadas quedarán sin categoría."_s,
                                          u"Eliminar"_s);
    dialog->setObjectName(u"deleteCategoryDialog"_s);
    // The deletion runs as the dialog's confirm action, not after `showDialog` returns, which lets
    // a failure be handled while the dialog is still up.
    dialog->setConfirmAction(
        whileAlive(this, [id](ManageCategoriesScreen& screen) { return screen.removeCategory(id); }));
    co_await m_ui.navigator.showDialog(dialog);
}

// Follows the same course as `saveNewName`: write, let an exception pass to the dialog, and reload
// only if the screen still exists.
QCoro::Task<> ManageCategoriesScreen::removeCategory(qint64 id)
{
    QPointer<ManageCategoriesScreen> self(this);
    QFuture<int> deleting = m_ui.app.database().deleteCategory(id);
    co_await deleting; // a failure reaches the dialog, which stays open
    if (self)
        loadAndDecryptCategories();
}
