#pragma once

#include <QComboBox>

// A drop-down list that assistive technology knows by its accessible name, with the current choice
// as its value. (On Linux Qt names every combo box by its current text, so a screen reader would
// announce "Ninguna" where the field is "Categoría".)
class NamedComboBox : public QComboBox
{
    Q_OBJECT
public:
    explicit NamedComboBox(QWidget* parent = nullptr);
};
