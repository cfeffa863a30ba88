#pragma once

#include <QCoroTask>
#include <QWidget>

class BusyButtonStack;
class QLineEdit;
class QPushButton;
struct UiContext;

// Joins an existing cloud vault on a computer that has none: the API token and the master
// password, then the home screen with the vault key, the welcome screen still beneath it. The
// first load of the home screen synchronises and brings the entries.
class RestoreScreen : public QWidget
{
    Q_OBJECT
public:
    explicit RestoreScreen(UiContext& ui, QWidget* parent = nullptr);

private:
    QCoro::Task<> restoreAndSync();
    void goBack();
    void setBusy(bool busy);

    UiContext& m_ui;
    QLineEdit* m_token;
    QLineEdit* m_password;
    BusyButtonStack* m_restore;
    QPushButton* m_back;
};
