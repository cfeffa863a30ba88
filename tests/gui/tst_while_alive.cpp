#include "test_context.h"

#include "screens/while_alive.h"

#include <QTest>

#include <functional>
#include <memory>

namespace {

// What a page would be: something a dialog's callback reaches, and that a lock may delete first.
class Target : public QObject
{
public:
    QCoro::Task<> save(QString text)
    {
        saved.append(text);
        co_return;
    }
    void note(const QString& text) { noted.append(text); }

    QStringList saved;
    QStringList noted;
};

} // namespace

// A guarded callback reaches its object while it exists and does nothing once it is gone, for
// callbacks that give a task and for those that give nothing.
class TstWhileAlive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void callsOnlyWhileTheObjectExists()
    {
        auto target = std::make_unique<Target>();
        const std::function<QCoro::Task<>(QString)> save =
            whileAlive(target.get(), [](Target& t, QString text) { return t.save(std::move(text)); });
        const std::function<void(const QString&)> note =
            whileAlive(target.get(), [](Target& t, const QString& text) { t.note(text); });

        ::waitFor(save(QStringLiteral("uno")));
        note(QStringLiteral("dos"));
        QCOMPARE(target->saved, QStringList{QStringLiteral("uno")});
        QCOMPARE(target->noted, QStringList{QStringLiteral("dos")});

        target.reset();
        // Gone: the task is finished at once and nothing is touched.
        QCoro::Task<> late = save(QStringLiteral("tres"));
        QVERIFY(late.isReady());
        note(QStringLiteral("cuatro"));
    }
};

QTEST_GUILESS_MAIN(TstWhileAlive)
#include "tst_while_alive.moc"
