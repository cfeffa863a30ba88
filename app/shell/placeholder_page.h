#pragma once

#include <QWidget>

class Navigator;
class PageHeader;

// A page with a title and a way back, standing in for a screen that is not part of the program yet.
class PlaceholderPage : public QWidget
{
    Q_OBJECT
public:
    PlaceholderPage(Navigator& navigator, const QString& title, QWidget* parent = nullptr);

    PageHeader* header() const { return m_header; }

private:
    PageHeader* m_header;
};
