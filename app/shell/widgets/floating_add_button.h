#pragma once

#include <QAbstractButton>

// The round "+" button that floats over a page's bottom-right corner and stays there when the page
// is resized.
class FloatingAddButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit FloatingAddButton(QWidget* overlayParent);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool hitButton(const QPoint& position) const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void keepInCorner();
};
