#pragma once

#include <QWidget>

class QLabel;
class QVBoxLayout;

// The narrow, vertically centred column of the first-run and unlock pages: as wide as the page
// allows up to the form width, so the fields do not stretch across a large window.
class CentredColumn : public QWidget
{
    Q_OBJECT
public:
    explicit CentredColumn(QWidget* parent = nullptr);

    // Fills `page` with a title bar and, below it, a column centred in the rest.
    static CentredColumn* underHeader(QWidget* page, const QString& title);

    // Where the column's content goes.
    QVBoxLayout* content() const { return m_content; }
    // Adds a centred, wrapped paragraph.
    QLabel* addParagraph(const QString& text, const QString& objectName);
    // Puts the column in the middle of `area` (which gets a layout of its own).
    void placeIn(QWidget* area);

private:
    QVBoxLayout* m_content;
};
