#pragma once

#include "screens/titled_dialog.h"

#include <QCoroTask>

#include <functional>

class QLineEdit;

// Asks for the name of a new category and hands it, trimmed, to `onSave`; closes when that
// completes. A failing save keeps the dialog open without a word.
class NewCategoryDialog : public TitledDialog
{
    Q_OBJECT
public:
    using OnSave = std::function<QCoro::Task<>(QString name)>;

    explicit NewCategoryDialog(OnSave onSave, QWidget* parent = nullptr);

private:
    QCoro::Task<> save();

    OnSave m_onSave;
    QLineEdit* m_name;
};
