#pragma once

#include <QWidget>

// Text that wraps at any character when a word does not fit: long passwords, masks and
// addresses have no spaces to break at, and must not widen their dialog past the window.
class WrappedText : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText)
public:
    explicit WrappedText(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    // Lets go of the text, wiping it when no one else holds it (for secrets shown here).
    void releaseText();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString m_text;
};
