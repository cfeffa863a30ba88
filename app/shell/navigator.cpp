#include "shell/navigator.h"

#include "shell/dialog_layer.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>

#include <coroutine>
#include <memory>

namespace {

// Where a dialog's answer waits for the coroutine that asked for it.
struct DialogAnswer
{
    QVariant result;
    bool ready = false;
    std::coroutine_handle<> waiting;
};

struct DialogAnswerAwaiter
{
    std::shared_ptr<DialogAnswer> answer;
    bool await_ready() const noexcept { return answer->ready; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { answer->waiting = handle; }
    QVariant await_resume() const { return answer->result; }
};

const char* const kFirstFocus = "firstFocus";

// The widget that should take the keyboard inside `root`, or nullptr.
QWidget* focusTargetIn(QWidget* root)
{
    if (QWidget* proxy = root->focusProxy())
        return proxy;
    if (const auto first = root->property(kFirstFocus).value<QPointer<QWidget>>(); first && first->isEnabled())
        return first;
    if (QWidget* chosen = root->focusWidget(); chosen && chosen != root && root->isAncestorOf(chosen))
        return chosen;
    return nullptr;
}

// The first widget inside `root` that Tab would reach.
QWidget* firstTabStopIn(QWidget* root)
{
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain()) {
        if (root->isAncestorOf(w) && w->isVisibleTo(root) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            return w;
    }
    return nullptr;
}

bool isInside(const QWidget* root, const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (w == root)
            return true;
    }
    return false;
}

// The host for assistive technology. While a dialog is open, the pages and the dialogs under the top
// one are left out of its children: a screen reader finds nothing it could not reach by keyboard.
class HostAccessible final : public QAccessibleWidget
{
public:
    HostAccessible(QWidget* host, const Navigator* navigator)
        : QAccessibleWidget(host)
        , m_navigator(navigator)
    {
    }

    int childCount() const override { return int(reachable().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const QList<QWidget*> children = reachable();
        return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children.at(index))
                                                     : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const auto* widget = child ? qobject_cast<QWidget*>(child->object()) : nullptr;
        return widget ? int(reachable().indexOf(widget)) : -1;
    }

private:
    QList<QWidget*> reachable() const
    {
        QList<QWidget*> children;
        const QWidget* top = m_navigator ? m_navigator->topDialogLayer() : nullptr;
        for (QObject* object : widget()->children()) {
            auto* child = qobject_cast<QWidget*>(object);
            if (!child || child->isWindow())
                continue;
            // Under a dialog only what floats above every layer (the notice bar) stays.
            if (top && child != top && !m_navigator->floatsAboveDialogs(child))
                continue;
            children.append(child);
        }
        return children;
    }

    QPointer<const Navigator> m_navigator;
};

// In-window dialogs are dialogs for assistive technology too, named by their title.
class DialogAccessible final : public QAccessibleWidget
{
public:
    explicit DialogAccessible(Dialog* dialog)
        : QAccessibleWidget(dialog, QAccessible::Dialog)
    {
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.modal = true;
        return state;
    }
};

QAccessibleInterface* navigatorFactory(const QString&, QObject* object)
{
    if (auto* dialog = qobject_cast<Dialog*>(object))
        return new DialogAccessible(dialog);
    if (object->isWidgetType()) {
        if (auto* navigator = object->findChild<Navigator*>(QString(), Qt::FindDirectChildrenOnly))
            return new HostAccessible(static_cast<QWidget*>(object), navigator);
    }
    return nullptr;
}

} // namespace

struct Navigator::Private
{
    QPointer<QWidget> host;
    QList<QPointer<QWidget>> pages;
    QList<DialogLayer*> layers;
    QHash<DialogLayer*, std::shared_ptr<DialogAnswer>> answers;
    QObject* resumeAfter = nullptr; // while a lock clears the stack
};

Navigator::Navigator(QWidget* host)
    : QObject(host)
    , d(std::make_unique<Private>())
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(navigatorFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    d->host = host;
    host->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, &Navigator::keepFocusInTopDialog);
}

Navigator::~Navigator() = default;

void Navigator::push(QWidget* page)
{
    if (!d->host)
        return;
    page->setParent(d->host);
    d->pages.append(page);
    connect(page, &QObject::destroyed, this, [this, page] {
        d->pages.removeIf([page](const QPointer<QWidget>& p) { return p.isNull() || p.data() == page; });
    });
    showTopPage();
    Q_EMIT pagesChanged();
}

void Navigator::replace(QWidget* page)
{
    if (!d->pages.isEmpty()) {
        QPointer<QWidget> old = d->pages.takeLast();
        if (old) {
            old->hide();
            old->deleteLater();
        }
    }
    push(page);
}

void Navigator::removeAllAndShow(QWidget* page)
{
    // Menus and drop-down lists opened from a page go with it.
    while (QWidget* popup = QApplication::activePopupWidget())
        popup->close();

    // The callers waiting for these dialogs hear "no answer" only once the pages are destroyed: the
    // token is deleted after them, in the same pass, and their guard then finds the page gone.
    auto* afterPages = new QObject;
    d->resumeAfter = afterPages;
    const QList<DialogLayer*> layers = d->layers;
    d->layers.clear();
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        (*it)->hide();
        (*it)->dialog()->reject();
    }
    d->resumeAfter = nullptr;

    const QList<QPointer<QWidget>> pages = d->pages;
    d->pages.clear();
    for (const QPointer<QWidget>& old : pages) {
        if (old) {
            old->hide();
            old->deleteLater();
        }
    }
    afterPages->deleteLater();
    if (!layers.isEmpty())
        Q_EMIT dialogsChanged();
    push(page);
}

void Navigator::pop()
{
    if (d->pages.size() <= 1)
        return;
    QPointer<QWidget> old = d->pages.takeLast();
    if (old) {
        old->hide();
        old->deleteLater();
    }
    showTopPage();
    Q_EMIT pagesChanged();
}

QWidget* Navigator::currentPage() const
{
    return d->pages.isEmpty() ? nullptr : d->pages.last().data();
}

int Navigator::pageCount() const
{
    return int(d->pages.size());
}

int Navigator::dialogCount() const
{
    return int(d->layers.size());
}

bool Navigator::isAttached() const
{
    return !d->host.isNull();
}

Dialog* Navigator::topDialog() const
{
    return d->layers.isEmpty() ? nullptr : d->layers.last()->dialog();
}

void Navigator::setFirstFocus(QWidget* page, QWidget* target)
{
    page->setProperty(kFirstFocus, QVariant::fromValue(QPointer<QWidget>(target)));
}

QWidget* Navigator::topDialogLayer() const
{
    return d->layers.isEmpty() ? nullptr : d->layers.last();
}

bool Navigator::floatsAboveDialogs(const QWidget* widget) const
{
    for (const QPointer<QWidget>& page : std::as_const(d->pages)) {
        if (page == widget)
            return false;
    }
    for (DialogLayer* layer : std::as_const(d->layers)) {
        if (layer == widget)
            return false;
    }
    return true;
}

QCoro::Task<QVariant> Navigator::showDialog(Dialog* dialog)
{
    auto answer = std::make_shared<DialogAnswer>();
    if (!d->host || dialog->isFinished()) {
        dialog->deleteLater();
        co_return QVariant();
    }

    auto* layer = new DialogLayer(dialog, d->host);
    layer->focusBefore = QApplication::focusWidget();
    d->layers.append(layer);
    d->answers.insert(layer, answer);
    connect(dialog, &Dialog::finished, this, [this, layer](const QVariant& result) { closeLayer(layer, result); });

    layer->show();
    layer->raise();
    layer->animateIn();
    if (QWidget* target = focusTargetIn(dialog))
        target->setFocus(Qt::PopupFocusReason);
    else if (QWidget* first = firstTabStopIn(dialog))
        first->setFocus(Qt::PopupFocusReason);
    else
        dialog->setFocus(Qt::PopupFocusReason);
    Q_EMIT dialogsChanged();

    // A named awaiter (README.md, "co_await and GCC 12"): awaited as a braced temporary, it was
    // destroyed twice, released `answer` once too often and freed it under the resume.
    DialogAnswerAwaiter awaiter{answer};
    co_return co_await awaiter;
}

void Navigator::closeLayer(DialogLayer* layer, const QVariant& result)
{
    const bool wasShown = d->layers.removeOne(layer);
    layer->hide();
    layer->deleteLater();
    if (wasShown) {
        // Back to where the keyboard was, or to the dialog below.
        QWidget* back = layer->focusBefore.data();
        if (!back && !d->layers.isEmpty())
            back = d->layers.last()->dialog();
        if (back && back->isVisible())
            back->setFocus(Qt::PopupFocusReason);
        Q_EMIT dialogsChanged();
    }

    const auto answer = d->answers.take(layer);
    if (!answer)
        return;
    answer->result = result;
    answer->ready = true;
    // The caller resumes from the event loop, after the layer (and, for a lock, the pages) are
    // gone, never from inside the click or key handler that closed the dialog.
    if (!answer->waiting)
        return;
    if (d->resumeAfter)
        connect(d->resumeAfter, &QObject::destroyed, [answer] { answer->waiting.resume(); });
    else
        QMetaObject::invokeMethod(
            qApp, [answer] { answer->waiting.resume(); }, Qt::QueuedConnection);
}

void Navigator::showTopPage()
{
    QWidget* top = currentPage();
    for (const QPointer<QWidget>& page : std::as_const(d->pages)) {
        if (page && page != top)
            page->hide();
    }
    if (!top || !d->host)
        return;
    top->setGeometry(d->host->rect());
    top->show();
    top->lower(); // dialog layers and the notice bar stay above the pages
    if (d->layers.isEmpty()) {
        // The keyboard (and with it a screen reader) lands on the page: where the page says, or on
        // its first stop.
        if (QWidget* target = focusTargetIn(top))
            target->setFocus(Qt::OtherFocusReason);
        else if (top->focusPolicy() != Qt::NoFocus)
            top->setFocus(Qt::OtherFocusReason);
        else if (QWidget* first = firstTabStopIn(top))
            first->setFocus(Qt::OtherFocusReason);
        else if (QWidget* focused = QApplication::focusWidget(); focused && isInside(d->host, focused))
            focused->clearFocus();
    }
}

bool Navigator::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == d->host && event->type() == QEvent::Resize) {
        if (QWidget* top = currentPage())
            top->setGeometry(d->host->rect());
        for (DialogLayer* layer : std::as_const(d->layers))
            layer->relayout();
    }
    return QObject::eventFilter(watched, event);
}

void Navigator::keepFocusInTopDialog(QWidget* previous, QWidget* now)
{
    if (d->layers.isEmpty() || !now || !d->host || !isInside(d->host, now))
        return;
    DialogLayer* top = d->layers.last();
    if (isInside(top, now))
        return;
    // Tabbing off the end of the dialog wraps around inside it; nothing under it takes the keyboard.
    QWidget* target = previous && isInside(top, previous) ? firstTabStopIn(top->dialog()) : nullptr;
    if (!target)
        target = focusTargetIn(top->dialog());
    if (!target)
        target = top->dialog();
    target->setFocus(Qt::TabFocusReason);
}

Dialog::Dialog(QWidget* parent)
    : QWidget(parent)
{
    // The card keeps the keyboard when it is clicked or nothing in it can take it, but Tab passes
    // it by: it is no stop of its own.
    setFocusPolicy(Qt::ClickFocus);
}

void Dialog::accept(const QVariant& result)
{
    if (m_finished)
        return;
    m_finished = true;
    Q_EMIT finished(result);
}

void Dialog::reject()
{
    if (m_finished)
        return;
    m_finished = true;
    Q_EMIT finished(QVariant());
}

void Dialog::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        reject();
        return;
    }
    QWidget::keyPressEvent(event);
}
