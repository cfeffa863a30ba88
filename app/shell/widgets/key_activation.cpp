#include "shell/widgets/key_activation.h"

#include <QAbstractButton>
#include <QKeyEvent>

bool pressOnEnter(QAbstractButton* button, QKeyEvent* event)
{
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // The keypad's Enter carries the keypad modifier; any other modifier means another shortcut.
    if (!enter || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || !button->isEnabled())
        return false;
    event->accept();
    if (!event->isAutoRepeat())
        button->click();
    return true;
}
