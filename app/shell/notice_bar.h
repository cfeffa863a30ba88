#pragma once

#include "shell/notices.h"

#include <QPointer>
#include <QTimer>

class AppContext;
class QLabel;
class QWidget;

// The notices of the window: a rounded bar floating over the bottom edge of `host`, above pages and
// dialogs, in the notice's colour. A new notice takes the place of the one shown and starts its own
// time; the time runs through the context's time scale.
class NoticeBar final : public Notices
{
    Q_OBJECT
public:
    NoticeBar(AppContext& app, QWidget* host);
    ~NoticeBar() override;

    void show(const QString& text, NoticeColour colour = NoticeColour::Default,
              std::chrono::milliseconds duration = kDefaultDuration) override;
    QString currentText() const override;
    NoticeColour currentColour() const override;

    QWidget* widget() const { return m_bar; }
    void dismiss();
    // Keeps the bar above whatever was laid over the host since it was shown.
    void raise();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    AppContext& m_app;
    QPointer<QWidget> m_host;
    QPointer<QWidget> m_bar;
    QLabel* m_label = nullptr;
    QTimer m_timer;
    QString m_text;
    NoticeColour m_colour = NoticeColour::Default;
};
