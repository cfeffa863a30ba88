#pragma once

// What a screen reader and a keyboard user meet, read in the test's own process: the accessibility
// tree Qt gives assistive technology, the events it sends them, and where Tab goes.

#include <QAccessible>
#include <QApplication>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <algorithm>

namespace A11y {

inline QAccessibleInterface* of(QObject* object)
{
    return object ? QAccessible::queryAccessibleInterface(object) : nullptr;
}

inline QString describe(QAccessibleInterface* node)
{
    if (!node)
        return QStringLiteral("<none>");
    QString text = QString::number(int(node->role()), 16) + u' ' + u'"' + node->text(QAccessible::Name) + u'"';
    if (node->object())
        text += u" (" + QString::fromLatin1(node->object()->metaObject()->className()) + u' ' +
                node->object()->objectName() + u')';
    return text;
}

// Every node under `root` (itself included), depth first, in the order a screen reader walks them.
inline QList<QAccessibleInterface*> tree(QAccessibleInterface* root)
{
    QList<QAccessibleInterface*> nodes;
    if (!root)
        return nodes;
    nodes.append(root);
    for (int i = 0; i < root->childCount(); ++i)
        nodes += tree(root->child(i));
    return nodes;
}

// The nodes a screen reader can reach from the window: shown ones only.
inline QList<QAccessibleInterface*> shownTree(QWidget* window)
{
    QList<QAccessibleInterface*> nodes = tree(of(window));
    nodes.removeIf([](QAccessibleInterface* node) { return node->state().invisible; });
    return nodes;
}

inline QAccessibleInterface* findNode(QWidget* window, QAccessible::Role role, const QString& name)
{
    for (QAccessibleInterface* node : shownTree(window)) {
        if (node->role() == role && node->text(QAccessible::Name) == name)
            return node;
    }
    return nullptr;
}

// Shown nodes that take the keyboard without a name to say what they are.
inline QStringList unnamedStops(QWidget* window)
{
    QStringList unnamed;
    for (QAccessibleInterface* node : shownTree(window)) {
        const QAccessible::State state = node->state();
        if (state.focusable && !state.disabled && node->text(QAccessible::Name).trimmed().isEmpty())
            unnamed.append(describe(node));
    }
    return unnamed;
}

// The stops Tab visits from the focused widget until it comes back to it (at most `limit`).
inline QList<QWidget*> tabCycle(int limit = 80)
{
    QList<QWidget*> stops;
    QWidget* first = QApplication::focusWidget();
    for (QWidget* focused = first; focused && stops.size() < limit;) {
        stops.append(focused);
        QTest::keyClick(focused, Qt::Key_Tab);
        focused = QApplication::focusWidget();
        if (focused == first)
            break;
    }
    return stops;
}

// The widgets inside `root` that Tab should reach: shown, enabled, taking Tab.
inline QList<QWidget*> expectedStops(QWidget* root)
{
    QList<QWidget*> stops;
    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (widget->isVisible() && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus) &&
            !widget->focusProxy())
            stops.append(widget);
    }
    return stops;
}

inline QRect windowRect(const QWidget* widget)
{
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

// Whether `next` comes after `previous` as a page is read: further right on the same line (their
// heights overlap), or further down.
inline bool readsAfter(const QWidget* previous, const QWidget* next)
{
    const QRect a = windowRect(previous);
    const QRect b = windowRect(next);
    const bool sameLine = b.top() < a.bottom() && a.top() < b.bottom();
    return sameLine ? b.center().x() > a.center().x() : b.center().y() > a.center().y();
}

inline QString stopName(QWidget* widget)
{
    QAccessibleInterface* node = of(widget);
    return widget->objectName() + u'[' + (node ? node->text(QAccessible::Name) : QString()) + u']';
}

// The Tab cycle, started at the stop read first, where it leaves reading order (empty when it
// never does).
inline QString readingOrderBreak(QList<QWidget*> cycle)
{
    if (cycle.isEmpty())
        return QStringLiteral("no stop at all");
    const auto first = std::min_element(cycle.begin(), cycle.end(), [](QWidget* a, QWidget* b) {
        const QRect ra = windowRect(a);
        const QRect rb = windowRect(b);
        return std::pair(ra.top(), ra.left()) < std::pair(rb.top(), rb.left());
    });
    std::rotate(cycle.begin(), first, cycle.end());
    for (qsizetype i = 1; i < cycle.size(); ++i) {
        if (!readsAfter(cycle.at(i - 1), cycle.at(i)))
            return stopName(cycle.at(i - 1)) + u" → " + stopName(cycle.at(i));
    }
    return {};
}

// The events Qt sends assistive technology while the spy lives. Accessibility is switched on for
// the process, as the platform does when a screen reader runs.
class EventSpy
{
public:
    struct Event
    {
        QAccessible::Event type;
        QPointer<QObject> object;
        QString name; // of the node, at the moment of the event
    };

    EventSpy()
    {
        if (QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility())
            platform->setActive(true);
        events().clear();
        m_previous = QAccessible::installUpdateHandler(&EventSpy::record);
    }
    ~EventSpy()
    {
        QAccessible::installUpdateHandler(m_previous);
        events().clear();
    }
    EventSpy(const EventSpy&) = delete;
    EventSpy& operator=(const EventSpy&) = delete;

    static bool isActive() { return QAccessible::isActive(); }
    QList<Event> of(QAccessible::Event type, const QObject* object = nullptr) const
    {
        QList<Event> found;
        for (const Event& event : std::as_const(events())) {
            if (event.type == type && (!object || event.object == object))
                found.append(event);
        }
        return found;
    }
    void clear() { events().clear(); }

private:
    static QList<Event>& events()
    {
        static QList<Event> list;
        return list;
    }
    static void record(QAccessibleEvent* event)
    {
        QAccessibleInterface* node = event->accessibleInterface();
        events().append({event->type(), event->object(), node ? node->text(QAccessible::Name) : QString()});
    }

    QAccessible::UpdateHandler m_previous = nullptr;
};

} // namespace A11y
