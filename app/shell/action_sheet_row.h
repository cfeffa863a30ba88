#pragma once

#include <QAbstractButton>

// One choice of an action sheet: an icon and a text across the sheet's width.
class ActionSheetRow : public QAbstractButton
{
    Q_OBJECT
public:
    ActionSheetRow(const QIcon& icon, const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};
