#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWidget>

class Dialog;
class DialogLayer;

// The one navigation stack of the window: full-window pages, and modal dialogs drawn as layers
// (a centred card over a dimmed page) inside the same window, so the privacy cover covers them and
// a lock removes them with the pages. The navigator owns every page and dialog it shows.
class Navigator : public QObject
{
    Q_OBJECT
public:
    // `host` is the widget the pages fill (the window's content below the notice bar).
    explicit Navigator(QWidget* host);
    ~Navigator() override;

    void push(QWidget* page);             // on top; back returns to the page below
    void replace(QWidget* page);          // takes the place of the top page
    void removeAllAndShow(QWidget* page); // every page and dialog goes; `page` is alone
    void pop();                           // closes the top page (never the last one)

    QWidget* currentPage() const;
    int pageCount() const;
    int dialogCount() const;
    bool isAttached() const;         // has a host that is alive
    Dialog* topDialog() const;       // the dialog that has the keyboard, or nullptr
    QWidget* topDialogLayer() const; // the layer of the top dialog, or nullptr
    // True for a widget of the host that is neither a page nor a dialog layer (the notice bar).
    bool floatsAboveDialogs(const QWidget* widget) const;

    // Shows `dialog` modally over everything; completes with the value the dialog closed with
    // (an invalid QVariant when it was cancelled, dismissed or removed by a lock).
    QCoro::Task<QVariant> showDialog(Dialog* dialog);

    // The widget of `page` that takes the keyboard when the page is shown (otherwise its first tab
    // stop does). A focus proxy would do the same but make the page itself a tab stop that jumps
    // to it, leaving whatever lies between them in the focus chain out of the tab order.
    static void setFirstFocus(QWidget* page, QWidget* target);

Q_SIGNALS:
    void pagesChanged();
    void dialogsChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showTopPage();
    void closeLayer(DialogLayer* layer, const QVariant& result);
    void keepFocusInTopDialog(QWidget* previous, QWidget* now);

    struct Private;
    std::unique_ptr<Private> d;
};

// A modal dialog card. Escape closes it as its cancel button does; a click outside the card closes
// it when `setDismissOnOutsideClick(true)`.
class Dialog : public QWidget
{
    Q_OBJECT
public:
    // Where the navigator lays the card: centred over the dimmed page, or along the bottom edge.
    enum class Placement { Centre, BottomSheet };

    explicit Dialog(QWidget* parent = nullptr);

    void setPlacement(Placement placement) { m_placement = placement; }
    Placement placement() const { return m_placement; }
    bool isFinished() const { return m_finished; }

    void setDismissOnOutsideClick(bool dismiss) { m_dismissOnOutsideClick = dismiss; }
    bool dismissOnOutsideClick() const { return m_dismissOnOutsideClick; }

    // Closes the dialog with a result (accept) or without one (reject).
    void accept(const QVariant& result = true);
    void reject();

Q_SIGNALS:
    void finished(const QVariant& result);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool m_dismissOnOutsideClick = false;
    bool m_finished = false;
    Placement m_placement = Placement::Centre;
};
