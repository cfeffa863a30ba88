#pragma once

#include <QListView>

// The home list. A row opens on a click, on Enter, Return or Space while it is the current row, and
// on its "press" action for assistive technology: every way ends in rowActivated. Each row is exposed
// to assistive technology as a list item named by its site.
class PasswordListView : public QListView
{
    Q_OBJECT
public:
    explicit PasswordListView(QWidget* parent = nullptr);

    // Opens the row as a click on it would.
    void activateRow(int row);

Q_SIGNALS:
    void rowActivated(int row);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
