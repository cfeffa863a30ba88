#pragma once

#include "shell/navigator.h"

#include <QIcon>
#include <QList>
#include <QString>

struct ActionSheetItem
{
    QIcon icon;
    QString text;
    QString objectName; // of the row, for tests and accessibility tools
};

// A sheet that rises from the bottom of the window with one row per choice. A click on a row closes
// the sheet and answers with the row's index; a click beside the sheet or Escape closes it with -1.
class ActionSheet : public Dialog
{
    Q_OBJECT
public:
    explicit ActionSheet(const QList<ActionSheetItem>& items, QWidget* parent = nullptr);

    // Shows the sheet and completes with the chosen index (the sheet already gone), or -1 when it was
    // dismissed or removed by a lock. The sheet has no title on screen; `name` is what assistive
    // technology calls it.
    static QCoro::Task<int> choose(Navigator& navigator, QList<ActionSheetItem> items,
                                   QString name = QStringLiteral("Opciones"));
};
