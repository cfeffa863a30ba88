#pragma once

#include <QImage>
#include <QWidget>

// What the window shows while the application is in the background: its own content, blurred
// beyond reading and darkened a little, so a task switcher or a screen share reveals nothing.
class PrivacyCover : public QWidget
{
    Q_OBJECT
public:
    static constexpr double kSigma = 15.0;       // in device-independent pixels, both directions
    static constexpr double kTintOpacity = 0.10; // black

    explicit PrivacyCover(QWidget* parent);

    // Takes a fresh picture of `content` (pages, dialogs, notices) and blurs it.
    void capture(QWidget* content);
    QImage blurredContent() const { return m_blurred; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_blurred;
};
