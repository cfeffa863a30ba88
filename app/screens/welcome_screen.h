#pragma once

#include <QWidget>

struct UiContext;

// The first page when no vault exists: create a new local vault or restore one from the cloud.
class WelcomeScreen : public QWidget
{
    Q_OBJECT
public:
    explicit WelcomeScreen(UiContext& ui, QWidget* parent = nullptr);

private:
    void openSetup();
    void openRestore();

    UiContext& m_ui;
};
