#pragma once

#include "screens/titled_dialog.h"

#include <functional>

class LoadingButton;
class QLineEdit;
class QPushButton;

// The cloud token: a field pre-filled with the token in use, "Cancelar" and "Conectar y Guardar".
// The connection itself belongs to the settings screen, which tells the dialog while it runs.
class ApiTokenDialog : public TitledDialog
{
    Q_OBJECT
public:
    using OnSave = std::function<void(const QString& token)>;

    ApiTokenDialog(const QString& initialToken, OnSave onSave, bool connecting, QWidget* parent = nullptr);

    // While connecting, the field is read-only, "Cancelar" is disabled and a busy indicator
    // stands in place of "Conectar y Guardar".
    void setConnecting(bool connecting);

private:
    OnSave m_onSave;
    QLineEdit* m_token;
    QPushButton* m_cancel;
    LoadingButton* m_connect;
};
