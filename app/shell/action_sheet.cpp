/*
 * Turns a list of choices into a sheet of rows and a click into the clicked row's index, which
 * travels as the dialog's result through the navigator back to the coroutine waiting in choose.
 */
#include "shell/action_sheet.h"

#include "shell/action_sheet_row.h"
#include "shell/theme.h"

#include <QVBoxLayout>

ActionSheet::ActionSheet(const QList<ActionSheetItem>& items, QWidget* parent)
    : Dialog(parent)
{
    setObjectName(QStringLiteral("actionSheet"));
    setPlacement(Placement::BottomSheet);
    setDismissOnOutsideClick(true);
    auto* layout = new QVBoxLayout(this);
    // Room at the top for the sheet's handle.
    layout->setContentsMargins(0, Theme::kSpaceXl + Theme::kSpaceS, 0, Theme::kSpaceL);
    layout->setSpacing(0);
    for (int index = 0; index < items.size(); ++index) {
        const ActionSheetItem& item = items.at(index);
        auto* row = new ActionSheetRow(item.icon, item.text, this);
        row->setObjectName(item.objectName);
        layout->addWidget(row);
        connect(row, &QAbstractButton::clicked, this, [this, index] { accept(index); });
    }
}

QCoro::Task<int> ActionSheet::choose(Navigator& navigator, QList<ActionSheetItem> items, QString name)
{
    auto* sheet = new ActionSheet(items);
    sheet->setAccessibleName(name);
    const QVariant answer = co_await navigator.showDialog(sheet);
    // Without a click the answer is an invalid QVariant, whose toInt would give 0, the index of
    // the first row; hence the check and the -1.
    co_return answer.isValid() ? answer.toInt() : -1;
}
