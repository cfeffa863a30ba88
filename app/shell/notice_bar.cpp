#include "shell/notice_bar.h"

#include "context/app_context.h"
#include "shell/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QWidget>

#include <algorithm>

namespace {
constexpr int kMargin = 16;
constexpr int kMinWidth = 320;
constexpr int kMaxWidth = 640;

// The bar, known to assistive technology as an alert: screen readers speak an alert as it appears.
class NoticeBarWidget final : public QWidget
{
public:
    explicit NoticeBarWidget(QWidget* parent)
        : QWidget(parent)
    {
        static const bool factoryInstalled = [] {
            QAccessible::installFactory([](const QString&, QObject* object) -> QAccessibleInterface* {
                if (auto* bar = dynamic_cast<NoticeBarWidget*>(object))
                    return new QAccessibleWidget(bar, QAccessible::AlertMessage);
                return nullptr;
            });
            return true;
        }();
        Q_UNUSED(factoryInstalled);
    }
};
} // namespace

NoticeBar::NoticeBar(AppContext& app, QWidget* host)
    : m_app(app)
    , m_host(host)
    , m_bar(new NoticeBarWidget(host))
    , m_label(new QLabel(m_bar))
{
    m_bar->setObjectName(QStringLiteral("noticeBar"));
    m_bar->setAttribute(Qt::WA_StyledBackground);
    m_label->setObjectName(QStringLiteral("noticeText"));
    m_label->setWordWrap(true);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setTextInteractionFlags(Qt::NoTextInteraction);
    auto* layout = new QHBoxLayout(m_bar);
    layout->setContentsMargins(Theme::kSpaceL, Theme::kSpaceM + 2, Theme::kSpaceL, Theme::kSpaceM + 2);
    layout->addWidget(m_label);
    m_bar->hide();

    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &NoticeBar::dismiss);
    host->installEventFilter(this);
}

NoticeBar::~NoticeBar()
{
    delete m_bar.data();
}

void NoticeBar::show(const QString& text, NoticeColour colour, std::chrono::milliseconds duration)
{
    if (!m_bar)
        return;
    const Theme::Scheme& s = Theme::scheme();
    QColor background = s.inverseSurface;
    QColor foreground = s.onInverseSurface;
    switch (colour) {
    case NoticeColour::Success:
        background = s.success;
        foreground = Qt::white;
        break;
    case NoticeColour::Failure:
        background = s.failure;
        foreground = Qt::white;
        break;
    case NoticeColour::Warning:
        background = s.warning;
        foreground = Qt::white;
        break;
    case NoticeColour::Default:
        break;
    }
    m_bar->setStyleSheet(QStringLiteral("QWidget#noticeBar { background: %1; border-radius: %2px; }"
                                        "QLabel#noticeText { color: %3; font-size: 14px; }")
                             .arg(background.name())
                             .arg(Theme::kRadiusS)
                             .arg(foreground.name()));
    m_label->setText(text);
    m_bar->setAccessibleName(text);
    m_bar->setProperty("colour", int(colour));
    m_text = text;
    m_colour = colour;
    place();
    // A notice that replaces one still shown appears anew, so that it is announced as well.
    m_bar->hide();
    m_bar->show();
    m_bar->raise();
    QAccessibleEvent alert(m_bar.data(), QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
    m_timer.start(m_app.scaled(duration));
    Q_EMIT shown(text, colour);
}

QString NoticeBar::currentText() const
{
    return m_text;
}

NoticeColour NoticeBar::currentColour() const
{
    return m_colour;
}

void NoticeBar::dismiss()
{
    m_timer.stop();
    m_text.clear();
    m_colour = NoticeColour::Default;
    if (m_bar)
        m_bar->hide();
}

void NoticeBar::raise()
{
    if (m_bar && m_bar->isVisible())
        m_bar->raise();
}

void NoticeBar::place()
{
    if (!m_host || !m_bar)
        return;
    const int available = std::max(0, m_host->width() - 2 * kMargin);
    const int natural = m_label->fontMetrics().horizontalAdvance(m_label->text()) + 2 * Theme::kSpaceL + 4;
    const int width = std::min(std::clamp(natural, kMinWidth, kMaxWidth), available);
    const int height =
        m_bar->layout()->hasHeightForWidth() ? m_bar->layout()->totalHeightForWidth(width) : m_bar->sizeHint().height();
    m_bar->setGeometry((m_host->width() - width) / 2, m_host->height() - height - kMargin, width, height);
}

bool NoticeBar::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host && event->type() == QEvent::Resize && m_bar && m_bar->isVisible())
        place();
    return Notices::eventFilter(watched, event);
}
