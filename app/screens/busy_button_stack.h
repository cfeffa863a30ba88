#pragma once

#include <QStackedWidget>

class BusyIndicator;
class QPushButton;

// A button that a busy indicator takes the place of while its action runs, so it cannot be
// pressed twice.
class BusyButtonStack : public QStackedWidget
{
    Q_OBJECT
public:
    // A filled button with this text and object name.
    BusyButtonStack(const QString& text, const QString& objectName, QWidget* parent = nullptr);

    void setBusy(bool busy);
    bool isBusy() const;
    QPushButton* button() const { return m_button; }

private:
    QPushButton* m_button;
    BusyIndicator* m_indicator;
};
