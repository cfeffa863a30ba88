// Merges large batches of new server changes into the vault in <folder> until it is killed.
// Prints "ready" once the file is open and "merged <n>" after each merge has completed.
#include "store/database_helper.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (app.arguments().size() != 4)
        return 2;
    const QString folder = app.arguments().at(1);
    const int categoriesPerMerge = app.arguments().at(2).toInt();
    const int entriesPerMerge = app.arguments().at(3).toInt();
    const QString filler(60, u'x');
    const QString time = QStringLiteral("2024-05-01T08:30:00.250Z");

    DatabaseHelper db(folder);
    try {
        db.open().waitForFinished();
        std::puts("ready");
        std::fflush(stdout);
        for (int round = 1;; ++round) {
            QJsonArray categories;
            for (int i = 0; i < categoriesPerMerge; ++i) {
                categories.append(
                    QJsonObject{{QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                {QStringLiteral("name"), filler},
                                {QStringLiteral("is_deleted"), 0},
                                {QStringLiteral("created_at"), time},
                                {QStringLiteral("updated_at"), time}});
            }
            QJsonArray entries;
            for (int i = 0; i < entriesPerMerge; ++i) {
                const QJsonValue category =
                    categories.at(i % categoriesPerMerge).toObject().value(QStringLiteral("uuid"));
                entries.append(QJsonObject{{QStringLiteral("uuid"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
                                           {QStringLiteral("site"), filler},
                                           {QStringLiteral("username"), filler},
                                           {QStringLiteral("password"), filler},
                                           {QStringLiteral("notes"), filler},
                                           {QStringLiteral("url"), filler},
                                           {QStringLiteral("is_deleted"), false},
                                           {QStringLiteral("created_at"), time},
                                           {QStringLiteral("updated_at"), time},
                                           {QStringLiteral("category_uuid"), category}});
            }
            db.applyServerChanges(entries, categories).waitForFinished();
            std::printf("merged %d\n", round);
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
