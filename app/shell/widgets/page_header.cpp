/*
 * Builds a page's top bar from two nested layouts: a row with the titles and buttons, and an outer
 * column that can take a further widget below it. Buttons are added to the row on request. The
 * row's leading margin depends on the back arrow's visibility, which an event filter watches. The
 * background is filled by the header itself.
 */
#include "shell/widgets/page_header.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

PageHeader::PageHeader(const QString& title, QWidget* parent)
    : QWidget(parent)
    , m_row(new QHBoxLayout)
    , m_outer(new QVBoxLayout(this))
    , m_title(new QLabel(title, this))
    , m_subtitle(new QLabel(this))
{
    setObjectName(QStringLiteral("pageHeader"));
    m_title->setObjectName(QStringLiteral("pageTitle"));
    m_subtitle->setObjectName(QStringLiteral("pageSubtitle"));
    Theme::setRole(m_title, Theme::TextRole::Title);
    Theme::setRole(m_subtitle, Theme::TextRole::BodySmall);
    // A hidden label takes no space, so the title has the height to itself until setSubtitle() is
    // given text.
    m_subtitle->hide();

    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(m_title);
    titles->addWidget(m_subtitle);

    m_row->setContentsMargins(Theme::kSpaceL, Theme::kSpaceS, Theme::kSpaceS, Theme::kSpaceS);
    m_row->setSpacing(Theme::kSpaceXs);
    // The stretch gives the titles all spare width, which pushes the action buttons to the right.
    m_row->addLayout(titles, 1);

    m_outer->setContentsMargins(0, 0, 0, 0);
    m_outer->setSpacing(0);
    m_outer->addLayout(m_row);
    setMinimumHeight(64);
    // The height follows the layout's hint but never falls below 64, so a bottom widget makes the
    // bar taller.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void PageHeader::setTitle(const QString& title)
{
    m_title->setText(title);
}

void PageHeader::setSubtitle(const QString& subtitle)
{
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
}

QToolButton* PageHeader::addBackButton()
{
    QToolButton* back =
        Theme::iconButton(Theme::Icon::Back, QStringLiteral("Atrás"), QStringLiteral("backButton"), this);
    back->setIcon(Theme::icon(Theme::Icon::Back, Theme::scheme().onSurface));
    m_row->insertWidget(0, back);
    // Set before the filter and fitLeadingMargin(), since both read it.
    m_back = back;
    back->installEventFilter(this);
    fitLeadingMargin();
    return back;
}

// The title starts at the page's margin, or just after the back arrow while there is one.
void PageHeader::fitLeadingMargin()
{
    // isHidden() reports only the arrow's own state; isVisible() would also be false while the
    // page itself is not yet shown, giving the wrong margin.
    const bool arrow = m_back && !m_back->isHidden();
    m_row->setContentsMargins(arrow ? Theme::kSpaceXs : Theme::kSpaceL, Theme::kSpaceS, Theme::kSpaceS, Theme::kSpaceS);
    m_row->setSpacing(arrow ? Theme::kSpaceS : Theme::kSpaceXs);
}

bool PageHeader::eventFilter(QObject* watched, QEvent* event)
{
    // These two events arrive when the arrow is shown or hidden within the header, even if the
    // header is not on screen.
    if (watched == m_back && (event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent))
        fitLeadingMargin();
    return QWidget::eventFilter(watched, event);
}

QToolButton* PageHeader::addAction(Theme::Icon icon, const QString& toolTip, const QString& objectName)
{
    QToolButton* button = Theme::iconButton(icon, toolTip, objectName, this);
    m_row->addWidget(button);
    return button;
}

void PageHeader::setBottomWidget(QWidget* widget)
{
    // The header owns its bottom widget, so replacing it discards the old one. Deletion waits for
    // the event loop, which lets a handler of that widget finish first. Passing null just removes
    // it.
    if (m_bottom) {
        m_outer->removeWidget(m_bottom);
        m_bottom->deleteLater();
    }
    m_bottom = widget;
    if (widget) {
        widget->setParent(this);
        auto* row = new QHBoxLayout;
        row->setContentsMargins(Theme::kSpaceL, 0, Theme::kSpaceL, Theme::kSpaceM);
        row->addWidget(widget);
        m_outer->addLayout(row);
    }
}

void PageHeader::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::scheme().surfaceContainer);
}
