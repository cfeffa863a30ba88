#pragma once

#include "screens/titled_dialog.h"
#include "store/database_helper.h"

#include <QCoroTask>

#include <functional>

class WrappedText;
class QToolButton;
struct UiContext;

// One decrypted entry in full: every value can be copied, the password is masked until shown.
// Editing and deleting are left to the callbacks; this dialog changes nothing itself.
class PasswordDetailsDialog : public TitledDialog
{
    Q_OBJECT
public:
    PasswordDetailsDialog(UiContext& ui, Record entry, QWidget* parent = nullptr);

    void setOnEdit(std::function<void()> onEdit) { m_onEdit = std::move(onEdit); }
    // Runs after the user has confirmed the deletion.
    void setOnDelete(std::function<void()> onDelete) { m_onDelete = std::move(onDelete); }

    // "yyyy-MM-dd HH:mm" in local time; "N/A" for the empty text; an unreadable text as it is.
    static QString formatDate(const QString& text);

private:
    QWidget* buildDetailRow(const QString& label, const QString& value, const QString& key, bool canCopy = false,
                            bool isPassword = false);
    void showPasswordState();
    QCoro::Task<> showDeleteConfirmation();

    UiContext& m_ui;
    Record m_entry;
    std::function<void()> m_onEdit;
    std::function<void()> m_onDelete;
    bool m_isPasswordVisible = false;
    QString m_password;
    WrappedText* m_passwordText = nullptr;
    QToolButton* m_passwordToggle = nullptr;
};
