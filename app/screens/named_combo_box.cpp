/*
 * Replaces the accessible interface of `NamedComboBox` with one that keeps name and value apart.
 * The first box constructed installs a factory, through which Qt then obtains the interface for
 * such boxes.
 */
#include "screens/named_combo_box.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>

namespace {

// Reports a combo box whose popup list is its single child, and adds opening that list to the
// widget's own actions.
class NamedComboBoxAccessible final : public QAccessibleWidget
{
public:
    explicit NamedComboBoxAccessible(NamedComboBox* box)
        : QAccessibleWidget(box, QAccessible::ComboBox)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return box()->currentText();
        // Without an accessible name the current choice stands in, so the box is not left
        // nameless.
        if (t == QAccessible::Name && box()->accessibleName().isEmpty())
            return box()->currentText();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        state.expanded = box()->view()->isVisible();
        return state;
    }

    // The one child is the list of choices, as with Qt's own combo boxes.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override
    {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        // Mirrors `child`: the list is at index 0, and anything else, null included, gives -1.
        return child && child->object() == box()->view() ? 0 : -1;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QStringList actionNames() const override
    {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override
    {
        if (name == showMenuAction() || name == pressAction())
            box()->showPopup();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    // The cast holds because the constructor accepts nothing but a `NamedComboBox`.
    NamedComboBox* box() const { return static_cast<NamedComboBox*>(widget()); }
};

// Returning null for other objects lets Qt go on to its other factories.
QAccessibleInterface* namedComboBoxFactory(const QString&, QObject* object)
{
    if (auto* box = qobject_cast<NamedComboBox*>(object))
        return new NamedComboBoxAccessible(box);
    return nullptr;
}

} // namespace

NamedComboBox::NamedComboBox(QWidget* parent)
    : QComboBox(parent)
{
    // A function-local static is initialised once, so later boxes do not install the factory
    // again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(namedComboBoxFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
}
