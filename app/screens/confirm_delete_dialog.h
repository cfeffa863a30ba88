#pragma once

#include "screens/titled_dialog.h"

// Asks before an entry is deleted; accepts with true on "Eliminar".
class ConfirmDeleteDialog : public TitledDialog
{
    Q_OBJECT
public:
    explicit ConfirmDeleteDialog(const QString& site, QWidget* parent = nullptr);
};
