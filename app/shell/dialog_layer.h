#pragma once

#include <QPointer>
#include <QRect>
#include <QWidget>

class Dialog;
class QVariantAnimation;

// What the navigator lays over the window for one dialog: the dimmed page and the card the dialog
// sits on. It takes every click that misses the card, so the page below stays untouched.
class DialogLayer final : public QWidget
{
    Q_OBJECT
public:
    DialogLayer(Dialog* dialog, QWidget* host);

    Dialog* dialog() const { return m_dialog; }
    QPointer<QWidget> focusBefore; // where the keyboard was before the dialog opened

    // Fits the layer to the host and the card to its content.
    void relayout();
    // Fades the page in / slides a sheet up; only while the window is on screen.
    void animateIn();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QRect cardRect() const;

    Dialog* m_dialog;
    bool m_pressedOutside = false;
    double m_progress = 1.0; // 0 → 1 while appearing
    QVariantAnimation* m_animation = nullptr;
};
