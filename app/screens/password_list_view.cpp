/*
 * Funnels clicks, keys and assistive-technology actions on the list into one rowActivated signal,
 * and gives assistive technology a child for each row although rows have no widgets. Qt calls
 * listFactory for an interface; it wraps the view in a ListAccessible, which builds a
 * RowAccessible when a row is first asked for and remembers its id in m_rows. A row's press action
 * goes back through activateRow, as a click or key does. Model changes empty m_rows, so later
 * requests build fresh rows.
 */
#include "screens/password_list_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QKeyEvent>
#include <QPointer>

using namespace Qt::StringLiterals;

namespace {

// One row for assistive technology: a list item named by its site, pressed to open it. Rows have no
// widget of their own; each is valid only until the list's rows change.
class RowAccessible : public QAccessibleInterface, public QAccessibleActionInterface
{
public:
    RowAccessible(PasswordListView* view, int row)
        : m_view(view)
        , m_row(row)
    {
    }

    // Evaluated anew on each call: with three rows in the model, row 3 is already invalid, and a
    // destroyed view clears m_view. The methods that use the view's geometry or data check this
    // first.
    bool isValid() const override { return m_view && index().isValid(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_view.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        if (t == QAccessible::Name)
            return index().data(Qt::AccessibleTextRole).toString();
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}

    QRect rect() const override
    {
        if (!isValid())
            return {};
        // visualRect answers in viewport coordinates, so the viewport, not the view, has to map
        // the corner to the screen; the size needs no mapping.
        const QRect shown = m_view->visualRect(index());
        return QRect(m_view->viewport()->mapToGlobal(shown.topLeft()), shown.size());
    }

    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        if (!isValid()) {
            state.invalid = true;
            return state;
        }
        state.focusable = true;
        if (m_view->hasFocus() && m_view->currentIndex() == index())
            state.focused = true;
        // A row scrolled out of sight still exists for assistive technology and is only flagged:
        // in a viewport 400 pixels high, a row starting at 420 does not intersect it.
        if (!m_view->viewport()->rect().intersects(m_view->visualRect(index())))
            state.invisible = true;
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction(), setFocusAction()}; }
    void doAction(const QString& name) override
    {
        if (!isValid())
            return;
        if (name == pressAction()) {
            m_view->activateRow(m_row);
        } else if (name == setFocusAction()) {
            m_view->setCurrentIndex(index());
            m_view->setFocus(Qt::OtherFocusReason);
        }
    }
    QStringList keyBindingsForAction(const QString& name) const override
    {
        return name == pressAction() ? QStringList{u"Return"_s, u"Space"_s} : QStringList();
    }

private:
    // Built from the row number at each use, because a stored QModelIndex must not be kept across
    // model changes. It is invalid without a view, without a model or when the row is out of
    // range.
    QModelIndex index() const
    {
        const QAbstractItemModel* model = m_view ? m_view->model() : nullptr;
        return model ? model->index(m_row, 0) : QModelIndex();
    }

    QPointer<PasswordListView> m_view;
    int m_row;
};

// The list for assistive technology: its children are the rows (the scroll bars are left out, the
// keyboard scrolls the list). Row interfaces are made when asked for and dropped whenever the rows
// change, so that none goes on naming a row that now shows another entry.
class ListAccessible : public QAccessibleWidget
{
public:
    explicit ListAccessible(PasswordListView* view)
        : QAccessibleWidget(view, QAccessible::List)
    {
        // The view is the context object, so these connections end with the view, but the lambda
        // captures this interface, which can go first; the destructor therefore has to disconnect
        // them.
        const auto forget = [this] { forgetRows(); };
        if (QAbstractItemModel* model = view->model()) {
            m_watches = {
                QObject::connect(model, &QAbstractItemModel::modelReset, view, forget),
                QObject::connect(model, &QAbstractItemModel::rowsInserted, view, forget),
                QObject::connect(model, &QAbstractItemModel::rowsRemoved, view, forget),
                QObject::connect(model, &QAbstractItemModel::layoutChanged, view, forget),
            };
        }
    }
    ~ListAccessible() override
    {
        for (const QMetaObject::Connection& watch : std::as_const(m_watches))
            QObject::disconnect(watch);
        forgetRows();
    }

    int childCount() const override
    {
        const QAbstractItemModel* model = view()->model();
        return model ? model->rowCount() : 0;
    }

    QAccessibleInterface* child(int index) const override
    {
        if (index < 0 || index >= childCount())
            return nullptr;
        // value() gives 0 for a row not yet built, which no registered interface has as its id. A
        // repeated request thus returns the same object instead of registering a second one for
        // the row.
        if (const QAccessible::Id id = m_rows.value(index))
            return QAccessible::accessibleInterface(id);
        auto* row = new RowAccessible(view(), index);
        // Registering hands ownership to Qt's accessibility cache; m_rows keeps only the id, and
        // forgetRows deletes through that id. It is mutable because child() is const.
        m_rows.insert(index, QAccessible::registerAccessibleInterface(row));
        return row;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (!child)
            return -1;
        const QAccessible::Id id = QAccessible::uniqueId(const_cast<QAccessibleInterface*>(child));
        // A reverse search through the rows built so far; an interface that is not among them
        // yields -1.
        return m_rows.key(id, -1);
    }

    QAccessibleInterface* childAt(int x, int y) const override
    {
        const QPoint local = view()->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = view()->indexAt(local);
        return index.isValid() ? child(index.row()) : nullptr;
    }

    QAccessibleInterface* focusChild() const override
    {
        if (!view()->hasFocus() || !view()->currentIndex().isValid())
            return nullptr;
        return child(view()->currentIndex().row());
    }

private:
    PasswordListView* view() const { return static_cast<PasswordListView*>(widget()); }

    void forgetRows()
    {
        // Deletion goes through the cache that owns the interfaces. Pointers handed out earlier
        // dangle after this, so callers must ask child() again.
        for (const QAccessible::Id id : std::as_const(m_rows))
            QAccessible::deleteAccessibleInterface(id);
        m_rows.clear();
    }

    QList<QMetaObject::Connection> m_watches;
    mutable QHash<int, QAccessible::Id> m_rows;
};

// Qt offers factories objects of other classes too; the null result lets it go on to another
// factory.
QAccessibleInterface* listFactory(const QString&, QObject* object)
{
    if (auto* view = qobject_cast<PasswordListView*>(object))
        return new ListAccessible(view);
    return nullptr;
}

} // namespace

PasswordListView::PasswordListView(QWidget* parent)
    : QListView(parent)
{
    // The static initialiser runs once per process, so further lists do not install the factory
    // again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(listFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) { activateRow(index.row()); });
}

void PasswordListView::activateRow(int row)
{
    // The row number can come from outside the view, so it is checked against the current model:
    // with three rows, 0 to 2 pass and -1 or 3 emit nothing.
    if (!model() || row < 0 || row >= model()->rowCount())
        return;
    Q_EMIT rowActivated(row);
}

void PasswordListView::keyPressEvent(QKeyEvent* event)
{
    // Only the row's own keys: Enter and Return (QAbstractItemView would only report them as
    // "activated", which some styles also send for a single click) and Space.
    const bool activation =
        event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space;
    // The keypad's Enter carries KeypadModifier, so that bit is masked out. Ctrl+Enter, or Enter
    // with no current row, falls through to QListView.
    if (activation && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && currentIndex().isValid()) {
        event->accept();
        // A held key is accepted but opens the row only on its first press; the repeats stop here
        // and do not reach the base class.
        if (!event->isAutoRepeat())
            activateRow(currentIndex().row());
        return;
    }
    QListView::keyPressEvent(event);
}
