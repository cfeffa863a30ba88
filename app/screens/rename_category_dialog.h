#pragma once

#include "screens/titled_dialog.h"

#include <QCoroTask>

#include <functional>

class QLineEdit;

// Asks for a category's new name, pre-filled with the current one. "Guardar" hands the trimmed
// text to `onSave` unless it is empty or the current name unchanged, and closes once that
// completes; a failing save keeps the dialog open without a word.
class RenameCategoryDialog : public TitledDialog
{
    Q_OBJECT
public:
    using OnSave = std::function<QCoro::Task<>(QString name)>;

    RenameCategoryDialog(const QString& currentName, OnSave onSave, QWidget* parent = nullptr);

private:
    QCoro::Task<> save();

    QString m_currentName;
    OnSave m_onSave;
    QLineEdit* m_name;
    bool m_saving = false;
};
