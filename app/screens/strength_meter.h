#pragma once

#include "utils/password_utils.h"

#include <QWidget>

class QLabel;

// The rating of the password being typed: a bar filled to the strength in the rating's colour,
// and the label under it in bold in the same colour.
class StrengthMeter : public QWidget
{
    Q_OBJECT
public:
    explicit StrengthMeter(QWidget* parent = nullptr);

    void setAnalysis(const PasswordAnalysis& analysis);
    const PasswordAnalysis& analysis() const { return m_analysis; }

private:
    class Bar;
    PasswordAnalysis m_analysis;
    Bar* m_bar;
    QLabel* m_label;
};
