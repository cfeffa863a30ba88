/*
 * Checks the rule that picks which of two versions of a synchronised record is kept: the later
 * instant first and, at the same instant, the greater tie text. A table supplies pairs of
 * versions; the test turns each record into text with tieText() and hands instants and texts to
 * replaces(), in both directions. A second test compares tie texts directly, to show that two
 * copies of one record give the same text although their JSON differs in form.
 */
#include "protocol/change_order.h"

#include <QJsonObject>
#include <QTest>

namespace {

// The defaults give a live entry without a category. A null category becomes JSON null, while an
// empty but non-null string would go in as text. The deletion mark is a raw JSON value so that a
// row can pass true or the number 1.
QJsonObject entry(const QString& site, const QJsonValue& deleted = false, const QString& category = QString())
{
    return QJsonObject{{QStringLiteral("uuid"), QStringLiteral("u")},
                       {QStringLiteral("site"), site},
                       {QStringLiteral("username"), QStringLiteral("dXNlcg==")},
                       {QStringLiteral("password"), QStringLiteral("cGFzcw==")},
                       {QStringLiteral("notes"), QJsonValue::Null},
                       {QStringLiteral("url"), QStringLiteral("")},
                       {QStringLiteral("is_deleted"), deleted},
                       {QStringLiteral("created_at"), QStringLiteral("2024-05-01T08:00:00.000Z")},
                       {QStringLiteral("category_uuid"), category.isNull() ? QJsonValue() : QJsonValue(category)}};
}

} // namespace

class ChangeOrderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void versionsAreOrdered_data()
    {
        QTest::addColumn<qint64>("incomingUs");
        QTest::addColumn<QJsonObject>("incoming");
        QTest::addColumn<qint64>("keptUs");
        QTest::addColumn<QJsonObject>("kept");
        QTest::addColumn<bool>("replaces");
        // The two sites serve as the smaller and the greater text: QUFB sorts before QkJC because
        // U comes before k at the second character.
        const QJsonObject a = entry(QStringLiteral("QUFB"));
        const QJsonObject b = entry(QStringLiteral("QkJC"));
        QTest::newRow("later instant wins, whatever its text") << qint64(2) << a << qint64(1) << b << true;
        QTest::newRow("earlier instant loses, whatever its text") << qint64(1) << b << qint64(2) << a << false;
        QTest::newRow("same instant: the greater text wins") << qint64(1) << b << qint64(1) << a << true;
        QTest::newRow("same instant: the smaller text loses") << qint64(1) << a << qint64(1) << b << false;
        QTest::newRow("same version: nothing to replace") << qint64(1) << a << qint64(1) << a << false;
        // The deleted version has the smaller site, so by site alone it would lose to b. It wins
        // because deletion weighs more than the site.
        QTest::newRow("same instant: a deletion wins over a live version")
            << qint64(1) << entry(QStringLiteral("QUFB"), true) << qint64(1) << b << true;
        // The same pair with 1 in place of true: unless the number is read as a deletion, the
        // smaller site loses.
        QTest::newRow("deletion as a number, as categories send it")
            << qint64(1) << entry(QStringLiteral("QUFB"), 1) << qint64(1) << b << true;
        QTest::newRow("the category decides when all else is equal")
            << qint64(1) << entry(QStringLiteral("QUFB"), false, QStringLiteral("c2")) << qint64(1)
            << entry(QStringLiteral("QUFB"), false, QStringLiteral("c1")) << true;
    }

    void versionsAreOrdered()
    {
        QFETCH(qint64, incomingUs);
        QFETCH(QJsonObject, incoming);
        QFETCH(qint64, keptUs);
        QFETCH(QJsonObject, kept);
        QFETCH(bool, replaces);
        using ChangeOrder::Kind;
        const auto tie = [](const QJsonObject& record) { return ChangeOrder::tieText(Kind::Entry, record); };
        // The expected direction comes first. The swapped call below is skipped when both sides
        // are identical, since then neither replaces the other and both calls give false.
        QCOMPARE(ChangeOrder::replaces(incomingUs, tie(incoming), keptUs, tie(kept)), replaces);
        // The order is strict: of two different versions exactly one replaces the other.
        if (tie(incoming) != tie(kept) || incomingUs != keptUs)
            QCOMPARE(ChangeOrder::replaces(keptUs, tie(kept), incomingUs, tie(incoming)), !replaces);
    }

    void whatOnlyOneSideKeepsTakesNoPart()
    {
        // A category's local id and icon differ between devices; its deletion may be 0/1 or a boolean.
        const QJsonObject onDevice{{QStringLiteral("id"), 7},
                                   {QStringLiteral("uuid"), QStringLiteral("c")},
                                   {QStringLiteral("name"), QStringLiteral("bmFtZQ==")},
                                   {QStringLiteral("icon_name"), QStringLiteral("star")},
                                   {QStringLiteral("is_deleted"), 0},
                                   {QStringLiteral("created_at"), QStringLiteral("2024-05-01T08:00:00.000Z")}};
        // Against the device's copy this one has no id, a null icon and false instead of 0. If one
        // of these differences reached the tie text, two holders of the same record could disagree
        // on its order.
        const QJsonObject onServer{{QStringLiteral("uuid"), QStringLiteral("c")},
                                   {QStringLiteral("name"), QStringLiteral("bmFtZQ==")},
                                   {QStringLiteral("icon_name"), QJsonValue::Null},
                                   {QStringLiteral("is_deleted"), false},
                                   {QStringLiteral("created_at"), QStringLiteral("2024-05-01T08:00:00.000Z")}};
        QCOMPARE(ChangeOrder::tieText(ChangeOrder::Kind::Category, onDevice),
                 ChangeOrder::tieText(ChangeOrder::Kind::Category, onServer));
        // A missing text and a null one are the same empty text.
        QJsonObject withoutNotes = entry(QStringLiteral("QUFB"));
        // entry() writes the notes as JSON null, so removing the key gives an absent field to
        // compare with a null one.
        withoutNotes.remove(QStringLiteral("notes"));
        QCOMPARE(ChangeOrder::tieText(ChangeOrder::Kind::Entry, withoutNotes),
                 ChangeOrder::tieText(ChangeOrder::Kind::Entry, entry(QStringLiteral("QUFB"))));
    }
};

QTEST_GUILESS_MAIN(ChangeOrderTest)
#include "tst_change_order.moc"
