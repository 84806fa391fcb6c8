// The shell's platform rules, checked for every system on any host.

#include "core/app_rules.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using hrd::Platform;

Q_DECLARE_METATYPE(hrd::Platform)

class TestAppRules : public QObject {
    Q_OBJECT

private slots:
    void scaled_point_size_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<int>("base");
        QTest::addColumn<int>("expected");
        // Every base size the program uses.
        const QList<QPair<int, int>> elsewhere{{7, 11}, {8, 12}, {9, 14},  {10, 16}, {11, 17},
                                               {12, 19}, {13, 20}, {14, 22}, {22, 35}};
        for (const auto& [base, scaled] : elsewhere) {
            QTest::addRow("windows %d", base) << Platform::Windows << base << base;
            QTest::addRow("linux %d", base) << Platform::Linux << base << scaled;
            QTest::addRow("macos %d", base) << Platform::MacOS << base << scaled;
        }
    }
    void scaled_point_size()
    {
        QFETCH(Platform, platform);
        QFETCH(int, base);
        QFETCH(int, expected);
        QCOMPARE(hrd::scaled_point_size(base, platform), expected);
    }

    void contents_directory_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QString>("expected");
        QTest::newRow("windows: relative to the working directory") << Platform::Windows << "./Contents/";
        QTest::newRow("macos") << Platform::MacOS << "/Users/ana/Halvorn Razarudo Downloader Data/Contents";
        QTest::newRow("linux") << Platform::Linux << "/Users/ana/Halvorn Razarudo Downloader Data/Contents";
    }
    void contents_directory()
    {
        QFETCH(Platform, platform);
        QFETCH(QString, expected);
        QCOMPARE(hrd::default_contents_directory(platform, QStringLiteral("/Users/ana")), expected);
    }

    void sort_box_items_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("windows") << Platform::Windows
                                 << QStringList{"Recent", QString::fromUtf8("Name \u2BC5"), QString::fromUtf8("Name \u2BC6")};
        const QStringList arrows{"Recent", QString::fromUtf8("Name \u2197"), QString::fromUtf8("Name \u2198")};
        QTest::newRow("macos") << Platform::MacOS << arrows;
        QTest::newRow("linux") << Platform::Linux << arrows;
    }
    void sort_box_items()
    {
        QFETCH(Platform, platform);
        QFETCH(QStringList, expected);
        QCOMPARE(hrd::sort_box_items(platform), expected);
    }

    void folder_opener_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<bool>("shell");
        QTest::addColumn<QString>("program");
        QTest::newRow("windows") << Platform::Windows << true << QString();
        QTest::newRow("macos") << Platform::MacOS << false << "open";
        QTest::newRow("linux") << Platform::Linux << false << "xdg-open";
    }
    void folder_opener()
    {
        QFETCH(Platform, platform);
        QFETCH(bool, shell);
        QFETCH(QString, program);
        const QString path = QStringLiteral("/data/Contents/Grand Piano");
        const hrd::FolderOpener opener = hrd::folder_opener(platform, path);
        QCOMPARE(opener.shell_default_action, shell);
        QCOMPARE(opener.program, program);
        QCOMPARE(opener.arguments, QStringList{path});
    }

    void split_resource_name_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension");
        QTest::newRow("picture") << "./images/login_back.png" << "./images/login_back" << ".png";
        QTest::newRow("font") << "Roboto-Bold.ttf" << "Roboto-Bold" << ".ttf";
        QTest::newRow("program without extension") << "./unar" << "./unar" << "";
        QTest::newRow("dot in a folder name") << "./v1.2/unar" << "./v1.2/unar" << "";
        QTest::newRow("leading dot only") << "./.hidden" << "./.hidden" << "";
    }
    void split_resource_name()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(QString, extension);
        const hrd::ResourceName split = hrd::split_resource_name(path);
        QCOMPARE(split.name, name);
        QCOMPARE(split.extension, extension);
    }

    void resource_path_rule()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString root = QFileInfo(dir.path()).canonicalFilePath();
        QVERIFY(QDir(root).mkpath(QStringLiteral("res/images")));
        QFile font(root + QStringLiteral("/res/Roboto-Bold.ttf"));
        QVERIFY(font.open(QIODevice::WriteOnly));
        font.close();
        QVERIFY(QFile::link(root + QStringLiteral("/res"), root + QStringLiteral("/link")));
        const QString via_link = root + QStringLiteral("/link");

        for (Platform platform : {Platform::Windows, Platform::Linux, Platform::MacOS}) {
            // Present file, reached through a linked working directory: links resolved.
            QCOMPARE(hrd::resource_path_rule(platform, via_link, QStringLiteral("Roboto-Bold.ttf")),
                     root + QStringLiteral("/res/Roboto-Bold.ttf"));
            // Missing file: still an absolute path, "." parts removed.
            QCOMPARE(hrd::resource_path_rule(platform, via_link, QStringLiteral("./images/login_back.png")),
                     root + QStringLiteral("/res/images/login_back.png"));
            QCOMPARE(hrd::resource_path_rule(platform, via_link, QStringLiteral("./unar")),
                     root + QStringLiteral("/res/unar"));
        }

        // The application bundle answers first on macOS only.
        const QString bundled = QStringLiteral("/Applications/HRD.app/Contents/Resources/images/login_back.png");
        QCOMPARE(hrd::resource_path_rule(Platform::MacOS, via_link, QStringLiteral("./images/login_back.png"), bundled),
                 bundled);
        QCOMPARE(hrd::resource_path_rule(Platform::Linux, via_link, QStringLiteral("./images/login_back.png"), bundled),
                 root + QStringLiteral("/res/images/login_back.png"));
    }
};

QTEST_GUILESS_MAIN(TestAppRules)
#include "test_app_rules.moc"
