#include "shell/theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainterPath>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// A top-level window holding `widget` after a line edit, so that Tab reaches the widget as it does
// on a screen: with the keyboard, which is when focus is shown.
struct Stage
{
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QLineEdit* before = new QLineEdit(window.get());
    bool exposed = false;

    explicit Stage(QWidget* widget)
    {
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(16, 16, 16, 16);
        layout->addWidget(before);
        auto* row = new QHBoxLayout;
        row->addWidget(widget);
        row->addStretch();
        layout->addLayout(row);
        window->resize(360, 140);
        window->show();
        exposed = QTest::qWaitForWindowExposed(window.get());
    }

    bool tabTo(QWidget* widget)
    {
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window.get()))
            return false;
        before->setFocus();
        QTest::keyClick(before, Qt::Key_Tab);
        return QTest::qWaitFor([&] { return widget->hasFocus(); });
    }
};

// The widget as it shows in its window, over the window's own background.
QImage picture(QWidget* widget)
{
    QApplication::processEvents();
    const QRect area(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
    return widget->window()->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
}

} // namespace

// The theme as a person sees it: focus shown once, by the control's own border.
class TstTheme : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void focusIsShownByTheBorderOnly_data();
    void focusIsShownByTheBorderOnly();
};

void TstTheme::initTestCase()
{
    Theme::apply(*qobject_cast<QApplication*>(QCoreApplication::instance()));
}

void TstTheme::focusIsShownByTheBorderOnly_data()
{
    QTest::addColumn<int>("variant"); // -1: the round icon button
    QTest::newRow("outlined") << int(Theme::ButtonVariant::Outlined);
    QTest::newRow("filled") << int(Theme::ButtonVariant::Filled);
    QTest::newRow("tonal") << int(Theme::ButtonVariant::Tonal);
    QTest::newRow("text") << int(Theme::ButtonVariant::Text);
    QTest::newRow("danger") << int(Theme::ButtonVariant::Danger);
    QTest::newRow("danger text") << int(Theme::ButtonVariant::DangerText);
    QTest::newRow("icon button") << -1;
}

// Focus changes the border band (the 2 px border and its antialiased edge) and nothing inside it:
// no second frame drawn around the text.
void TstTheme::focusIsShownByTheBorderOnly()
{
    QFETCH(int, variant);
    QAbstractButton* button = nullptr;
    int radius = 20;
    if (variant < 0) {
        button = Theme::iconButton(Theme::Icon::Copy, u"Copiar"_s, u"copyButton"_s);
    } else {
        button = new QPushButton(u"Entendido, exportar"_s);
        Theme::setVariant(button, Theme::ButtonVariant(variant));
    }
    Stage stage(button);
    QVERIFY(stage.exposed);
    const QImage resting = picture(button);
    QVERIFY(stage.tabTo(button));
    const QImage focused = picture(button);
    QCOMPARE(focused.size(), resting.size());

    const QRectF box = QRectF(focused.rect()).adjusted(3, 3, -3, -3);
    QPainterPath inside;
    inside.addRoundedRect(box, radius - 3, radius - 3);
    int changedInside = 0;
    int changedOnBorder = 0;
    for (int y = 0; y < focused.height(); ++y) {
        for (int x = 0; x < focused.width(); ++x) {
            if (focused.pixel(x, y) == resting.pixel(x, y))
                continue;
            if (inside.contains(QPointF(x + 0.5, y + 0.5)))
                ++changedInside;
            else
                ++changedOnBorder;
        }
    }
    QVERIFY2(changedOnBorder > 0, "focus is not shown");
    QCOMPARE(changedInside, 0);
}

QTEST_MAIN(TstTheme)
#include "tst_theme.moc"
