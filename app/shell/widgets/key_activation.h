#pragma once

class QAbstractButton;
class QKeyEvent;

// Enter and Return press the button as Space does: QAbstractButton itself answers Space only, and
// our rows, chips and tiles are pressed with either key. True when the key was taken.
bool pressOnEnter(QAbstractButton* button, QKeyEvent* event);
