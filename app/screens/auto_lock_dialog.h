#pragma once

#include "screens/titled_dialog.h"

// The idle time before the automatic lock, one choice per line. Choosing closes the dialog with the
// minutes (0: never); a click outside closes it without a choice. The current value is not marked.
class AutoLockDialog : public TitledDialog
{
    Q_OBJECT
public:
    explicit AutoLockDialog(QWidget* parent = nullptr);
};
