#pragma once

#include "crypto/password_generator_service.h"
#include "screens/titled_dialog.h"
#include "store/database_helper.h"

#include <QCoroTask>
#include <QVariantMap>

#include <functional>
#include <optional>

class LoadingButton;
class NotesEdit;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class StrengthMeter;
class TextField;
struct UiContext;

// Add or edit one entry. Knows nothing of storage: it hands the typed values to `onSave`, waits
// for it and closes when it completes; a failure it raises is reported here and the dialog stays.
class PasswordFormDialog : public TitledDialog
{
    Q_OBJECT
public:
    // Receives the entry values: "site", "username", "password", "notes", "url" as typed,
    // "totp" (the one-time code secret's address, or empty for none) and "category_id" (the
    // category's id, or a null value for none).
    using OnSave = std::function<QCoro::Task<>(QVariantMap values)>;

    // `entry` absent: add mode; present: edit mode, its values fill the fields.
    PasswordFormDialog(UiContext& ui, OnSave onSave, std::optional<Record> entry, RecordList availableCategories,
                       QWidget* parent = nullptr);

private:
    void checkPasswordStrength();
    // The secret typed or read, as stored (Totp::toUri), or empty; nullopt after showing why the
    // text is not a secret.
    std::optional<QString> checkedTotpSecret();
    void showTotpProblem(const QString& problem);
    QCoro::Task<> readQrImage();
    void setTotpVisible(bool visible);
    void generateAndSetPassword();
    QCoro::Task<> saveForm();
    void setPasswordVisible(bool visible);
    void setSaving(bool saving);

    UiContext& m_ui;
    OnSave m_onSave;
    PasswordGeneratorService m_generator;
    std::optional<qint64> m_selectedCategoryId;
    bool m_isPasswordVisible = false;
    bool m_isTotpVisible = false;
    bool m_isSaving = false;
    bool m_isReadingQr = false;

    QLineEdit* m_site;
    QLineEdit* m_url;
    QLineEdit* m_username;
    TextField* m_passwordField;
    QLineEdit* m_password;
    QToolButton* m_generate;
    QToolButton* m_toggle;
    StrengthMeter* m_meter;
    TextField* m_totpField;
    QLineEdit* m_totp;
    QToolButton* m_totpToggle;
    QLabel* m_totpProblem;
    QToolButton* m_readQr;
    NotesEdit* m_notes;
    QComboBox* m_category;
    QPushButton* m_cancel;
    LoadingButton* m_save;
};
