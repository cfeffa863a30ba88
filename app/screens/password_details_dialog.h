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
    // Lets go of the entry's texts, wiping those no one else holds.
    ~PasswordDetailsDialog() override;

    // Receives the entry shown, to edit it.
    void setOnEdit(std::function<void(const Record&)> onEdit) { m_onEdit = std::move(onEdit); }
    // Runs after the user has confirmed the deletion.
    void setOnDelete(std::function<void()> onDelete) { m_onDelete = std::move(onDelete); }

    // "yyyy-MM-dd HH:mm" in local time; "N/A" for the empty text; an unreadable text as it is.
    static QString formatDate(const QString& text);

private:
    QWidget* buildDetailRow(const QString& label, const QString& value, const QString& key, bool canCopy = false,
                            bool isPassword = false);
    // The value a row shows and copies, read from the entry when it is needed: nothing but the
    // entry and the shown texts holds a decrypted value.
    QString rowValue(const QString& key) const;
    void showPasswordState();
    QCoro::Task<> showDeleteConfirmation();

    UiContext& m_ui;
    Record m_entry;
    std::function<void(const Record&)> m_onEdit;
    std::function<void()> m_onDelete;
    bool m_isPasswordVisible = false;
    QString m_password;
    WrappedText* m_passwordText = nullptr;
    QList<WrappedText*> m_valueTexts;
    QToolButton* m_passwordToggle = nullptr;
};
