#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VazuziZadaz"));
    QApplication::setOrganizationName(QStringLiteral("VazuziZadaz"));
    QApplication::setApplicationDisplayName(QStringLiteral("Vazuzi Zadaz"));

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Vazuzi Zadaz"));
    auto* placeholder = new QLabel(QStringLiteral("Vazuzi Zadaz"), &window);
    placeholder->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(placeholder);
    window.resize(960, 680);
    window.show();
    return QApplication::exec();
}
