#pragma once

#include <QCoroTask>

#include "utils/password_utils.h"

#include <QWidget>

class QLabel;

// The rating of the password being typed: a bar filled to the strength in the rating's colour,
// and the label under it in bold in the same colour.
class Navigator;

class StrengthMeter : public QWidget
{
    Q_OBJECT
public:
    explicit StrengthMeter(QWidget* parent = nullptr);

    void setAnalysis(const PasswordAnalysis& analysis);
    const PasswordAnalysis& analysis() const { return m_analysis; }
    // Analyses a master password as it is typed: shown only once there is something to judge.
    void showPasswordOf(const QString& password);

    // A weak master password is taken only after the user says so once more (a dialog on
    // `navigator`); a strong one at once.
    static QCoro::Task<bool> confirmIfWeak(Navigator& navigator, QString password);

private:
    class Bar;
    PasswordAnalysis m_analysis;
    Bar* m_bar;
    QLabel* m_label;
};
