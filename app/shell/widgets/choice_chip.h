#pragma once

#include <QAbstractButton>

// A selectable chip: an outlined label that fills and shows a check mark while chosen. Checkable;
// put several in an exclusive QButtonGroup for a single choice.
class ChoiceChip : public QAbstractButton
{
    Q_OBJECT
public:
    explicit ChoiceChip(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;
};
