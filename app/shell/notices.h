#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QWidget;

enum class NoticeColour { Default, Success, Failure, Warning };

// The notice bar at the bottom of the window. A new notice replaces the one shown.
class Notices : public QObject
{
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kDefaultDuration{4000};

    virtual ~Notices() = default;
    virtual void show(const QString& text, NoticeColour colour = NoticeColour::Default,
                      std::chrono::milliseconds duration = kDefaultDuration) = 0;
    virtual QString currentText() const = 0; // empty when none is shown
    virtual NoticeColour currentColour() const = 0;

Q_SIGNALS:
    void shown(const QString& text, NoticeColour colour);
};
