#pragma once

#include "shell/theme.h"

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QToolButton;
class QVBoxLayout;

// The bar at the top of a page: an optional back arrow, the title (and a smaller line under it),
// icon buttons at the right, and room for a widget along its lower edge (a search field).
class PageHeader : public QWidget
{
    Q_OBJECT
public:
    explicit PageHeader(const QString& title, QWidget* parent = nullptr);

    void setTitle(const QString& title);
    void setSubtitle(const QString& subtitle); // hidden while empty
    QLabel* titleLabel() const { return m_title; }
    QLabel* subtitleLabel() const { return m_subtitle; }

    QToolButton* addBackButton(); // objectName "backButton"; connect its `clicked`
    QToolButton* addAction(Theme::Icon icon, const QString& toolTip, const QString& objectName);
    void setBottomWidget(QWidget* widget);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fitLeadingMargin();

    QHBoxLayout* m_row;
    QVBoxLayout* m_outer;
    QLabel* m_title;
    QLabel* m_subtitle;
    QWidget* m_bottom = nullptr;
    QToolButton* m_back = nullptr;
};
