#pragma once

#include "crypto/vault_key.h"
#include "transfer/import_result.h"

#include <QCoroTask>
#include <QWidget>

#include <optional>

class CsvImportService;
class QLabel;
class QProgressBar;
class QStackedWidget;
class QVBoxLayout;
struct UiContext;

// Which view the import screen shows.
enum class ImportState { Idle, Importing, Finished };

// Imports entries from a CSV file: the expected format and the file button, a busy view with the
// file's name and the rows done while the import runs, then the result with every row message.
// Leaving the screen does not stop an import; its result is then dropped.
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
    void buildResultView();
    void showState();
    QCoro::Task<> startImport();
    void showProgress(int rowsDone, int rowsTotal);
    void reset();

    UiContext& m_ui;
    VaultKey m_key;
    CsvImportService* m_importService;

    ImportState m_state = ImportState::Idle;
    std::optional<ImportResult> m_result;
    std::optional<QString> m_fileName;

    QStackedWidget* m_views;
    QLabel* m_importingText;
    QProgressBar* m_progress;
    QWidget* m_resultView;
    QVBoxLayout* m_resultLayout;
};
