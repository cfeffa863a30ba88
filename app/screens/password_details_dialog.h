#pragma once

#include "crypto/totp.h"
#include "screens/titled_dialog.h"
#include "store/database_helper.h"

#include <QCoroTask>

#include <functional>
#include <optional>

class WrappedText;
class QLabel;
class QTimer;
class QToolButton;
struct UiContext;

// One decrypted entry in full: every value can be copied, the password is masked until shown, and
// the current one-time code counts down to the next one.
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
    // The current one-time code and its countdown; null when the entry has no secret.
    QWidget* buildTotpRow();
    // Shows the code of this second and sets the timer for the next second.
    void refreshTotp();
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
    std::optional<Totp::Parameters> m_totp;
    QString m_totpCode;
    QLabel* m_totpText = nullptr;
    QLabel* m_totpCountdown = nullptr;
    QTimer* m_totpTimer = nullptr;
};
