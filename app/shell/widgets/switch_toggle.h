#pragma once

#include <QAbstractButton>

class QVariantAnimation;

// An on/off switch: a pill-shaped track with a thumb that slides across. Checkable; `toggled(bool)`.
class SwitchToggle : public QAbstractButton
{
    Q_OBJECT
public:
    explicit SwitchToggle(QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void checkStateSet() override;
    void nextCheckState() override;

private:
    void slideTo(bool on);

    double m_position = 0.0; // 0 off … 1 on
    QVariantAnimation* m_animation;
};
