#pragma once

#include "screens/titled_dialog.h"

#include <QCoroTask>

#include <functional>

class QPushButton;

// A question with "Cancelar" and a confirming button (red text unless restyled). Without an action
// the confirming button closes the dialog with true; with one, the dialog waits for the action and
// closes only when it succeeds, staying open without a word when it throws.
class ConfirmationDialog : public TitledDialog
{
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>()>;

    ConfirmationDialog(const QString& title, const QString& message, const QString& confirmText,
                       QWidget* parent = nullptr);

    void setConfirmAction(Action action) { m_action = std::move(action); }
    QPushButton* confirmButton() const { return m_confirm; }

private:
    QCoro::Task<> confirm();

    QPushButton* m_confirm;
    Action m_action;
    bool m_running = false;
};
