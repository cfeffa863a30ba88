/*
 * Walks the user through importing passwords from a file on one page whose content follows a
 * single state: choose a file, wait, check a preview, read the result. Handlers set the state and
 * its data first and then call showState(), which fills the matching view and brings it to the
 * front. Choosing a file hands it to the import service, which either finishes the import at once
 * or returns a prepared one that needs confirmation. The preview and result views are rebuilt from
 * the held data when entered, while the idle and busy views are built once. Work after an await
 * goes on only if the screen still exists.
 */
#include "screens/import_screen.h"

#include "screens/centred_column.h"
#include "shell/navigator.h"
#include "shell/theme.h"
#include "shell/ui_context.h"
#include "shell/widgets/busy_indicator.h"
#include "shell/widgets/page_header.h"
#include "transfer/import_service.h"

#include <QFrame>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStringListModel>
#include <QToolButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

// Each enumerator is also the index of its page in m_views, so their order must match the
// insertWidget() calls in the constructor.
enum View { IdleView, BusyView, PreviewView, ResultView };

// How many row messages the preview lists; the rest are counted.
constexpr qsizetype kPreviewMessages = 20;
// How many new categories the preview names; the rest are counted.
constexpr qsizetype kPreviewCategories = 10;

const QString kHelpText = u"El archivo debe tener una cabecera con los siguientes nombres de columna:\n"
                          u"• site (obligatorio)\n"
                          u"• username (obligatorio)\n"
                          u"• password (obligatorio)\n"
                          u"• url (opcional)\n"
                          u"• notes (opcional)\n"
                          u"• category (opcional)"_s;
const QString kForeignHelp = u"También puedes importar, tal como los exportan, los archivos de Chrome, Edge y "
                             u"otros navegadores, Firefox, Bitwarden (CSV o JSON sin cifrar), KeePassXC, 1Password, "
                             u"LastPass, Contraseñas de Apple / Safari, Proton Pass y Dashlane. Antes de importar "
                             u"verás qué se va a añadir."_s;

// The label is made without a parent; adding it to a layout that is installed on a widget gives it
// its owner.
QLabel* centredLabel(const QString& text, Theme::TextRole role, const QString& objectName)
{
    auto* label = new QLabel(text);
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText); // file names and messages are not markup
    Theme::setRole(label, role);
    return label;
}

QLabel* iconLabel(Theme::Icon icon, const QColor& colour, int size, const QString& objectName)
{
    auto* label = new QLabel;
    label->setObjectName(objectName);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(Theme::icon(icon, colour).pixmap(size, size));
    return label;
}

// Empties a layout so that its view can be built again. Stretches carry no widget, for which
// widget() is null and the delete does nothing. Callers run it while another view is in front, so
// the button whose click led here is never among the widgets destroyed.
void clearLayout(QVBoxLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
}

// The light panel with a bold title, a divider and a list of lines, taking the height it is given.
// A view over a model: a file with thousands of bad rows lists them without a widget each.
QFrame* messagesPanel(const QString& title, const QStringList& messages, const QString& objectPrefix,
                      const QString& listName)
{
    // The id selector ties the background to this one frame; a bare rule would also reach the
    // label, divider and list inside it. That is why the object name has to be set before the
    // style sheet is composed from it.
    const Theme::Scheme& scheme = Theme::scheme();
    auto* panel = new QFrame;
    panel->setObjectName(objectPrefix + u"Panel"_s);
    panel->setStyleSheet(u"#%1 { background: %2; border-radius: %3px; }"_s.arg(panel->objectName())
                             .arg(scheme.surfaceContainerHigh.name())
                             .arg(Theme::kRadiusM));
    auto* label = new QLabel(title, panel);
    label->setObjectName(objectPrefix + u"Label"_s);
    Theme::setRole(label, Theme::TextRole::TitleSmall);
    auto* divider = new QFrame(panel);
    divider->setFrameShape(QFrame::HLine);
    divider->setStyleSheet(u"color: %1;"_s.arg(scheme.outlineVariant.name()));

    QStringList lines;
    lines.reserve(messages.size());
    for (const QString& message : messages)
        lines.append(u"• "_s + message);
    auto* list = new QListView(panel);
    list->setObjectName(listName);
    // The title is written to stand above a list and ends in a colon, which is dropped from the
    // name given to assistive technology: "Detalles/Errores:" becomes "Detalles/Errores".
    QString accessibleName = title;
    accessibleName.remove(u':');
    list->setAccessibleName(accessibleName);
    // A view does not take ownership of its model, so the list is made the model's parent and both
    // go together when the layout is cleared.
    list->setModel(new QStringListModel(lines, list));
    list->setFrameShape(QFrame::NoFrame);
    list->setWordWrap(true);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionMode(QAbstractItemView::NoSelection);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Lays the lines out again when the width changes, so that wrapped messages keep fitting.
    list->setResizeMode(QListView::Adjust);
    // Lays items out in batches with event processing in between, which keeps the window
    // responsive with a very long list.
    list->setLayoutMode(QListView::Batched);
    list->setStyleSheet(u"QListView { background: transparent; font-size: 12px; }"_s);

    auto* panelLayout = new QVBoxLayout(panel);
    panelLayout->setContentsMargins(Theme::kSpaceL, Theme::kSpaceM, Theme::kSpaceL, Theme::kSpaceM);
    panelLayout->setSpacing(Theme::kSpaceS);
    panelLayout->addWidget(label);
    panelLayout->addWidget(divider);
    panelLayout->addWidget(list, 1);
    return panel;
}

} // namespace

// The stack's pages must exist before the closing showState(), and the busy view before progress
// is connected, because showState() and showProgress() use widgets created there. The preview and
// result pages start as empty layouts and are filled when their state is entered. The import
// service is a child of the screen and ends with it.
ImportScreen::ImportScreen(UiContext& ui, VaultKey key, QWidget* parent)
    : QWidget(parent)
    , m_ui(ui)
    , m_key(std::move(key))
    , m_importService(new CsvImportService(ui.app, this))
{
    setObjectName(u"importScreen"_s);

    auto* header = new PageHeader(u"Importar Contraseñas"_s, this);
    // Pops only while this screen is on top; otherwise a late click would take away whichever page
    // had replaced it.
    connect(header->addBackButton(), &QToolButton::clicked, this, [this] {
        if (m_ui.navigator.currentPage() == this)
            m_ui.navigator.pop();
    });

    m_previewView = new QWidget;
    m_previewView->setObjectName(u"previewView"_s);
    m_previewLayout = new QVBoxLayout(m_previewView);
    m_previewLayout->setContentsMargins(Theme::kSpaceXl, Theme::kSpaceXl, Theme::kSpaceXl, Theme::kSpaceXl);
    m_previewLayout->setSpacing(Theme::kSpaceM);

    m_resultView = new QWidget;
    m_resultView->setObjectName(u"resultView"_s);
    m_resultLayout = new QVBoxLayout(m_resultView);
    m_resultLayout->setContentsMargins(Theme::kSpaceXl, Theme::kSpaceXl, Theme::kSpaceXl, Theme::kSpaceXl);
    m_resultLayout->setSpacing(Theme::kSpaceL);

    m_views = new QStackedWidget(this);
    m_views->insertWidget(IdleView, buildIdleView());
    m_views->insertWidget(BusyView, buildBusyView());
    m_views->insertWidget(PreviewView, m_previewView);
    m_views->insertWidget(ResultView, m_resultView);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addWidget(m_views, 1);

    connect(m_importService, &CsvImportService::progressChanged, this, &ImportScreen::showProgress);
    showState();
}

// Takes what follows the last separator of either kind. For "C:\a\b.csv" the last backslash is at
// index 4, so the result starts at 5: "b.csv". With no separator both searches give -1 and the
// whole text is returned, while a path ending in a separator gives an empty name.
QString ImportScreen::fileNameOf(const QString& path)
{
    const qsizetype separator = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(separator + 1);
}

QWidget* ImportScreen::buildIdleView()
{
    auto* view = new QWidget;
    view->setObjectName(u"idleView"_s);
    auto* column = new CentredColumn(view);

    auto* heading = centredLabel(u"Formato del archivo CSV"_s, Theme::TextRole::TitleSmall, u"formatHeading"_s);
    auto* help = centredLabel(kHelpText, Theme::TextRole::Body, u"formatHelp"_s);
    auto* foreignHelp = centredLabel(kForeignHelp, Theme::TextRole::BodySmall, u"foreignFormatsHelp"_s);
    auto* choose =
        new QPushButton(Theme::icon(Theme::Icon::Folder, Theme::scheme().onPrimary), u"Seleccionar archivo .csv"_s);
    choose->setObjectName(u"selectFileButton"_s);
    Theme::setVariant(choose, Theme::ButtonVariant::Filled);
    choose->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    QVBoxLayout* content = column->content();
    content->addWidget(iconLabel(Theme::Icon::File, Theme::scheme().outline, 80, u"fileIcon"_s));
    content->addWidget(heading);
    content->addWidget(help);
    content->addWidget(foreignHelp);
    content->addSpacing(Theme::kSpaceS);
    content->addWidget(choose);
    column->placeIn(view);

    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without
    // being awaited.
    connect(choose, &QPushButton::clicked, this, [this] { startImport(); });
    return view;
}

QWidget* ImportScreen::buildBusyView()
{
    auto* view = new QWidget;
    view->setObjectName(u"busyView"_s);
    auto* column = new CentredColumn(view);

    auto* indicator = new BusyIndicator(48);
    indicator->setObjectName(u"importIndicator"_s);
    m_importingText = centredLabel(QString(), Theme::TextRole::Body, u"importingText"_s);
    // Rows done of rows total; until the file has been read the bar only says "working".
    m_progress = new QProgressBar;
    m_progress->setObjectName(u"importProgress"_s);
    m_progress->setAccessibleName(u"Progreso de la importación"_s);
    // Shows the counts themselves, such as "30 de 120", rather than a percentage.
    m_progress->setFormat(u"%v de %m"_s);
    m_progress->setAlignment(Qt::AlignCenter);

    QVBoxLayout* content = column->content();
    content->addWidget(indicator, 0, Qt::AlignHCenter);
    content->addWidget(m_importingText);
    content->addWidget(m_progress);
    column->placeIn(view);
    return view;
}

// Needs m_prepared to be set, since it is dereferenced without a check; startImport() stores it
// before entering the Preview state. The page is put together from scratch each time, so nothing
// of an earlier file's preview remains.
void ImportScreen::buildPreviewView()
{
    clearLayout(m_previewLayout);
    const ImportPreview& preview = m_prepared->preview;

    m_previewLayout->addWidget(iconLabel(Theme::Icon::UploadFile, Theme::scheme().primary, 56, u"previewIcon"_s));
    m_previewLayout->addWidget(
        centredLabel(u"Revisa la importación"_s, Theme::TextRole::Headline, u"previewHeading"_s));
    m_previewLayout->addWidget(centredLabel(u"Formato reconocido: "_s + preview.formatName + u" (\""_s +
                                                m_fileName.value_or(QString()) + u"\")"_s,
                                            Theme::TextRole::Body, u"previewFormat"_s));

    QStringList facts;
    facts.append(preview.toAdd == 0   ? u"No se añadirá ninguna contraseña."_s
                 : preview.toAdd == 1 ? u"Se añadirá 1 contraseña."_s
                                      : u"Se añadirán "_s + QString::number(preview.toAdd) + u" contraseñas."_s);
    if (preview.duplicates > 0) {
        facts.append(preview.duplicates == 1
                         ? u"1 ya está en la bóveda y no se duplicará."_s
                         : QString::number(preview.duplicates) + u" ya están en la bóveda y no se duplicarán."_s);
    }
    if (preview.skipped > 0) {
        // A JSON export holds items, not rows.
        const bool items = preview.rowWord == kItemWord;
        facts.append(preview.skipped == 1 ? (items ? u"Se ignorará 1 elemento."_s : u"Se ignorará 1 fila."_s)
                                          : u"Se ignorarán "_s + QString::number(preview.skipped) +
                                                (items ? u" elementos."_s : u" filas."_s));
    }
    // Names at most kPreviewCategories and counts the rest. With 12 new categories the line starts
    // "Se crearán 12 categorías: ", lists ten names and ends " y 2 más.". The min() matters
    // because first() must not be asked for more elements than the list has.
    if (!preview.newCategories.isEmpty()) {
        QStringList names = preview.newCategories.first(std::min(preview.newCategories.size(), kPreviewCategories));
        QString list = names.join(u", "_s);
        if (preview.newCategories.size() > kPreviewCategories)
            list += u" y "_s + QString::number(preview.newCategories.size() - kPreviewCategories) + u" más"_s;
        facts.append((preview.newCategories.size() == 1
                          ? u"Se creará la categoría: "_s
                          : u"Se crearán "_s + QString::number(preview.newCategories.size()) + u" categorías: "_s) +
                     list + u'.');
    }
    m_previewLayout->addWidget(centredLabel(facts.join(u'\n'), Theme::TextRole::Body, u"previewSummary"_s));

    if (!preview.messages.isEmpty()) {
        // With 25 messages the first 20 are listed, followed by "… y 5 avisos más."; with exactly
        // 20 no closing line is added.
        QStringList shown = preview.messages.first(std::min(preview.messages.size(), kPreviewMessages));
        if (preview.messages.size() > kPreviewMessages) {
            const qsizetype more = preview.messages.size() - kPreviewMessages;
            shown.append(u"… y "_s + QString::number(more) + (more == 1 ? u" aviso más."_s : u" avisos más."_s));
        }
        const QString title =
            preview.rowWord == kItemWord ? u"Elementos ignorados y avisos:"_s : u"Filas ignoradas y avisos:"_s;
        m_previewLayout->addWidget(messagesPanel(title, shown, u"previewMessages"_s, u"previewMessageList"_s), 1);
    } else {
        // Takes the height the message panel would have had, so the buttons stay at the bottom
        // either way.
        m_previewLayout->addStretch(1);
    }

    auto* confirm = new QPushButton(Theme::icon(Theme::Icon::Download, Theme::scheme().onPrimary), u"Importar"_s);
    confirm->setObjectName(u"confirmImportButton"_s);
    Theme::setVariant(confirm, Theme::ButtonVariant::Filled);
    confirm->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Lets Enter press the button while it has the focus; outside a dialog a push button otherwise
    // answers only to the space bar.
    confirm->setAutoDefault(true);
    auto* cancel = new QPushButton(u"Cancelar"_s);
    cancel->setObjectName(u"cancelImportButton"_s);
    Theme::setVariant(cancel, Theme::ButtonVariant::Text);
    m_previewLayout->addWidget(confirm);
    m_previewLayout->addWidget(cancel, 0, Qt::AlignHCenter);

    // The handlers capture only the screen. They must not hold the local preview reference,
    // because it points into m_prepared, which confirming or cancelling resets.
    connect(confirm, &QPushButton::clicked, this, [this] { confirmImport(); });
    connect(cancel, &QPushButton::clicked, this, &ImportScreen::reset);
    confirm->setFocus(Qt::OtherFocusReason);
}

void ImportScreen::buildResultView()
{
    clearLayout(m_resultLayout);

    // Without a result there are no counts to show, so only the error line is placed, centred
    // between two stretches.
    if (!m_result) {
        m_resultLayout->addStretch(1);
        m_resultLayout->addWidget(
            centredLabel(u"Ocurrió un error inesperado."_s, Theme::TextRole::Body, u"unexpectedErrorText"_s));
        m_resultLayout->addStretch(1);
        return;
    }

    const ImportResult& result = *m_result;
    const bool hasMessages = !result.errors.isEmpty();
    const Theme::Scheme& scheme = Theme::scheme();

    // Without messages the summary stands in the middle; with them the panel takes the height.
    if (!hasMessages)
        m_resultLayout->addStretch(1);
    // The icon depends on the errors alone: a non-zero duplicateCount does not by itself turn
    // success into a warning.
    m_resultLayout->addWidget(hasMessages ? iconLabel(Theme::Icon::Warning, scheme.warning, 64, u"warningIcon"_s)
                                          : iconLabel(Theme::Icon::CheckCircle, scheme.success, 64, u"successIcon"_s));
    m_resultLayout->addWidget(centredLabel(u"Importación Completada"_s, Theme::TextRole::Headline, u"resultHeading"_s));
    m_resultLayout->addWidget(centredLabel(QString::number(result.successCount) + u" de "_s +
                                               QString::number(result.totalRows) +
                                               u" contraseñas importadas con éxito."_s,
                                           Theme::TextRole::Body, u"resultSummary"_s));
    if (result.duplicateCount > 0) {
        m_resultLayout->addWidget(centredLabel(result.duplicateCount == 1
                                                   ? u"1 ya estaba en la bóveda y no se ha duplicado."_s
                                                   : QString::number(result.duplicateCount) +
                                                         u" ya estaban en la bóveda y no se han duplicado."_s,
                                               Theme::TextRole::Body, u"resultDuplicates"_s));
    }

    if (hasMessages)
        m_resultLayout->addWidget(messagesPanel(u"Detalles/Errores:"_s, result.errors, u"messages"_s, u"messageList"_s),
                                  1);

    auto* again = new QPushButton(u"Importar otro archivo"_s);
    again->setObjectName(u"importAnotherButton"_s);
    Theme::setVariant(again, Theme::ButtonVariant::Filled);
    again->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* back = new QPushButton(u"Volver a Ajustes"_s);
    back->setObjectName(u"backToSettingsButton"_s);
    Theme::setVariant(back, Theme::ButtonVariant::Text);
    m_resultLayout->addWidget(again);
    m_resultLayout->addWidget(back, 0, Qt::AlignHCenter);
    if (!hasMessages)
        m_resultLayout->addStretch(1);

    connect(again, &QPushButton::clicked, this, &ImportScreen::reset);
    connect(back, &QPushButton::clicked, this, [this] {
        if (m_ui.navigator.currentPage() == this)
            m_ui.navigator.pop();
    });
}

// Call it after every change of m_state, once the data of that state is in place: Preview reads
// m_prepared and Finished reads m_result. A view is filled before it is brought to the front, so
// its old content is not seen.
void ImportScreen::showState()
{
    switch (m_state) {
    case ImportState::Idle:
        m_views->setCurrentIndex(IdleView);
        break;
    case ImportState::Importing:
        m_importingText->setText(u"Importando desde \""_s + m_fileName.value_or(QString()) + u"\"..."_s);
        // A range of 0 to 0 makes the bar show activity without an amount. It also clears the
        // counts of an earlier import, because this bar is reused.
        m_progress->setRange(0, 0);
        m_views->setCurrentIndex(BusyView);
        break;
    case ImportState::Preview:
        buildPreviewView();
        m_views->setCurrentIndex(PreviewView);
        break;
    case ImportState::Finished:
        buildResultView();
        m_views->setCurrentIndex(ResultView);
        break;
    }
}

// Picks a file and has the service read it. Only the Idle state may start, and cancelling the
// picker leaves that state as it was. The state changes before the await, so a further press while
// the service works returns at the first check.
QCoro::Task<> ImportScreen::startImport()
{
    if (m_state != ImportState::Idle)
        co_return;
    const std::optional<QString> path = m_importService->pickCsvFile();
    if (!path)
        co_return;
    m_state = ImportState::Importing;
    m_fileName = fileNameOf(*path);
    showState();

    // The screen can be destroyed while the coroutine is suspended. The pointer then becomes null,
    // and no member may be touched after the await until it has been checked.
    QPointer<ImportScreen> self(this);
    PreparedImport prepared = co_await m_importService->importOrPrepare(*path, m_key);
    if (!self)
        co_return; // the screen was left: an own file's entries are stored, a preview is dropped
    // A Foreign file has to be confirmed first, so its prepared import is kept for
    // confirmImport(). For any other kind the result has already come back with it and the preview
    // is passed over.
    if (prepared.kind == PreparedImport::Kind::Foreign) {
        m_prepared = std::move(prepared);
        m_state = ImportState::Preview;
    } else {
        m_result = std::move(prepared.result);
        m_state = ImportState::Finished;
    }
    showState();
}

// Takes the prepared import out of the member before anything is awaited, so it can be run only
// once: a second click finds the state at Importing and returns. m_fileName is left alone because
// the busy view names the file again.
QCoro::Task<> ImportScreen::confirmImport()
{
    if (m_state != ImportState::Preview || !m_prepared)
        co_return;
    PreparedImport prepared = std::move(*m_prepared);
    m_prepared.reset();
    m_state = ImportState::Importing;
    showState();
    co_await runImport(std::move(prepared));
}

// Receives the import by value, so the coroutine owns it for as long as it is suspended, whatever
// happens to the screen's members.
QCoro::Task<> ImportScreen::runImport(PreparedImport prepared)
{
    QPointer<ImportScreen> self(this);
    ImportResult result = co_await m_importService->runImport(std::move(prepared), m_key);
    if (!self)
        co_return; // the screen was left: the entries are stored, the result is dropped
    m_state = ImportState::Finished;
    m_result = std::move(result);
    showState();
}

// Progress arriving outside the Importing state is ignored. The range is set before the value
// because QProgressBar disregards a value beyond its current maximum. A total of 0 keeps the bar
// in its amountless form.
void ImportScreen::showProgress(int rowsDone, int rowsTotal)
{
    if (m_state != ImportState::Importing)
        return;
    m_progress->setRange(0, rowsTotal);
    m_progress->setValue(rowsDone);
}

// Returns to choosing a file, from the preview's cancel button or the result's "another file"
// button. Only the data is dropped here: the widgets of the view being left stay until that view
// is next built, so the clicked button outlives its own signal.
void ImportScreen::reset()
{
    m_state = ImportState::Idle;
    m_result.reset();
    m_fileName.reset();
    m_prepared.reset(); // a cancelled preview's rows wipe their texts as they go
    showState();
}
