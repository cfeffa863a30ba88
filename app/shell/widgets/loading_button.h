#pragma once

#include <QPushButton>

class BusyIndicator;

// A push button that can stand in for its own busy state: while busy it is disabled and shows a
// small spinner where its label was, keeping its width.
class LoadingButton : public QPushButton
{
    Q_OBJECT
public:
    explicit LoadingButton(const QString& text, QWidget* parent = nullptr);

    void setBusy(bool busy);
    bool isBusy() const { return m_busy; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    BusyIndicator* m_indicator;
    QString m_label;
    QIcon m_icon;
    bool m_busy = false;
};
