#pragma once

#include "shell/navigator.h"
#include "shell/theme.h"

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The layout every dialog of the vault screens shares: a title, a body, and a row of buttons
// at the bottom right.
class TitledDialog : public Dialog
{
    Q_OBJECT
public:
    explicit TitledDialog(const QString& title, QWidget* parent = nullptr);

    QLabel* titleLabel() const { return m_title; }
    QVBoxLayout* body() const { return m_body; }
    QHBoxLayout* buttons() const { return m_buttons; }
    // Appends `button` (styled as `variant`, named `objectName`) to the row at the bottom right.
    template <typename Button>
    Button* addButton(Button* button, const QString& objectName, Theme::ButtonVariant variant)
    {
        placeButton(button, objectName, variant);
        return button;
    }
    // The "Cancelar" button of every dialog: it closes the dialog without an answer.
    QPushButton* addCancelButton();
    // False once the dialog has been closed in any way (it may still exist until deleted).
    bool isOpen() const { return !isFinished(); }

private:
    void placeButton(QPushButton* button, const QString& objectName, Theme::ButtonVariant variant);

    QLabel* m_title;
    QVBoxLayout* m_body;
    QHBoxLayout* m_buttons;
};
