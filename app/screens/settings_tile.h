#pragma once

#include "shell/theme.h"

#include <QAbstractButton>

class QLabel;
class QHBoxLayout;

// One row of the settings list: an icon, a title with a line under it, and room at the right end
// for a control of its own (a switch, a busy indicator). The whole row is one button.
class SettingsTile : public QAbstractButton
{
    Q_OBJECT
public:
    SettingsTile(Theme::Icon icon, const QString& title, const QString& subtitle, QWidget* parent = nullptr);

    void setSubtitle(const QString& subtitle);
    QString subtitle() const;
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }

    // Puts `widget` at the right end of the row (the tile takes ownership).
    void addTrailingWidget(QWidget* widget);
    // Red icon and a bold red title, for the tile that destroys data.
    void setDestructive();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    Theme::Icon m_iconKind;
    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_subtitle;
    QHBoxLayout* m_row;
};
