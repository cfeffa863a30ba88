#pragma once

#include "shell/navigator.h"

class QBoxLayout;
class QHBoxLayout;
class QLabel;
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
    // False once the dialog has been closed in any way (it may still exist until deleted).
    bool isOpen() const { return !isFinished(); }

private:
    QLabel* m_title;
    QVBoxLayout* m_body;
    QHBoxLayout* m_buttons;
};
