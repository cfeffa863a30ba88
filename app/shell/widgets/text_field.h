#pragma once

#include "shell/theme.h"

#include <QList>
#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

// A labelled one-line input: the label above, the outlined box below, with optional icon buttons
// inside the box's right end (show/hide, generate, clear…) and an optional icon at its left.
class TextField : public QWidget
{
    Q_OBJECT
public:
    explicit TextField(const QString& label, QWidget* parent = nullptr);
    // Wipes the typed text (and its shown copy) unless someone else still holds it.
    ~TextField() override;

    QLineEdit* lineEdit() const { return m_edit; }
    QLabel* label() const { return m_label; }

    // Password input: every character shows as "•".
    void setMasked(bool masked);
    bool isMasked() const;

    QToolButton* addTrailingButton(Theme::Icon icon, const QString& toolTip, const QString& objectName);
    void setLeadingIcon(Theme::Icon icon);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeAdornments();

    QLabel* m_label;
    QLineEdit* m_edit;
    QLabel* m_leading = nullptr;
    QList<QToolButton*> m_trailing;
};
