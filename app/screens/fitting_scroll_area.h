#pragma once

#include <QScrollArea>

// A vertical scroll area that asks for the whole height of its content, so a dialog grows with
// its body until the window limits it and only then scrolls.
class FittingScrollArea : public QScrollArea
{
    Q_OBJECT
public:
    explicit FittingScrollArea(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};
