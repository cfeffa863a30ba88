#pragma once

#include "crypto/vault_key.h"
#include "transfer/import_result.h"
#include "transfer/import_service.h"

#include <QCoroTask>
#include <QWidget>

#include <optional>

class QLabel;
class QProgressBar;
class QStackedWidget;
class QVBoxLayout;
struct UiContext;

// Which view the import screen shows. `Importing` covers reading the file too.
enum class ImportState { Idle, Importing, Preview, Finished };

// Imports entries from a file: the expected format and the file button, a busy view with the
// file's name and the rows done while the import runs, then the result with every row message.
// A file in the own CSV format is imported at once; the export of another password manager or
// browser is first shown as a preview (its format, what will be added, skipped and created), and
// nothing is written until "Importar". Leaving the screen does not stop an import that has begun;
// its result is then dropped.
class ImportScreen : public QWidget
{
    Q_OBJECT
public:
    ImportScreen(UiContext& ui, VaultKey key, QWidget* parent = nullptr);

    ImportState state() const { return m_state; }

    // The last part of a path, after its last "/" or "\" (a Windows path may reach us too).
    static QString fileNameOf(const QString& path);

private:
    QWidget* buildIdleView();
    QWidget* buildBusyView();
    void buildPreviewView();
    void buildResultView();
    void showState();
    QCoro::Task<> startImport();
    QCoro::Task<> confirmImport();
    QCoro::Task<> runImport(PreparedImport prepared);
    void showProgress(int rowsDone, int rowsTotal);
    void reset();

    UiContext& m_ui;
    VaultKey m_key;
    CsvImportService* m_importService;

    ImportState m_state = ImportState::Idle;
    std::optional<ImportResult> m_result;
    std::optional<QString> m_fileName;
    std::optional<PreparedImport> m_prepared; // the file whose preview is shown

    QStackedWidget* m_views;
    QLabel* m_importingText;
    QProgressBar* m_progress;
    QWidget* m_previewView;
    QVBoxLayout* m_previewLayout;
    QWidget* m_resultView;
    QVBoxLayout* m_resultLayout;
};
