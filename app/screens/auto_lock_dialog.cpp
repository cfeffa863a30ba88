/*
 * Turns a fixed table of captions and minutes into one button per row. A click closes the dialog
 * with that row's minutes as the result, so a new choice needs only a new row.
 */
#include "screens/auto_lock_dialog.h"

#include "shell/theme.h"

#include <QPushButton>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace {

struct Choice
{
    const char16_t* text;
    int minutes;
};

// Shown from top to bottom in this order; the first row also receives the dialog's focus.
constexpr Choice kChoices[] = {
    {u"Nunca", 0}, {u"1 Minuto", 1}, {u"3 Minutos", 3}, {u"5 Minutos", 5}, {u"10 Minutos", 10},
};

} // namespace

AutoLockDialog::AutoLockDialog(QWidget* parent)
    : TitledDialog(u"Bloquear después de inactividad"_s, parent)
{
    setObjectName(u"autoLockDialog"_s);
    setMinimumWidth(320);
    setMaximumWidth(440);
    setDismissOnOutsideClick(true);
    body()->setSpacing(0);

    QPushButton* first = nullptr;
    for (const Choice& choice : kChoices) {
        auto* option = new QPushButton(QString::fromUtf16(choice.text), this);
        option->setObjectName(u"autoLockChoice%1"_s.arg(choice.minutes));
        Theme::setVariant(option, Theme::ButtonVariant::Text);
        // Options read as a list of lines, not as centred buttons.
        option->setStyleSheet(u"QPushButton { text-align: left; font-weight: normal; }"_s);
        // The click handler keeps its own copy of the number: "5 Minutos" ends in accept(5), and
        // "Nunca" in accept(0), which is a choice and not a dismissal.
        const int minutes = choice.minutes;
        connect(option, &QPushButton::clicked, this, [this, minutes] { accept(minutes); });
        body()->addWidget(option);
        if (!first)
            first = option;
    }
    setFocusProxy(first);
}
