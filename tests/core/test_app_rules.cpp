// The shell's platform rules, checked for every system on any host.

#include "core/app_rules.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using hrd::Platform;

// Lets a Platform travel through QVariant, which the columns of the test tables and QFETCH need.
Q_DECLARE_METATYPE(hrd::Platform)

class TestAppRules : public QObject {
    Q_OBJECT

private slots:
    // Windows keeps the base size. The other sizes equal the base times 1.6 with the fraction
    // dropped: 8 gives 12.8 and so 12, 22 gives 35.2 and so 35. Rounding to the nearest would fail
    // the rows for 8, 11 and 13.
    void scaled_point_size_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<int>("base");
        QTest::addColumn<int>("expected");
        // Every base size the program uses.
        const QList<QPair<int, int>> elsewhere{{7, 11},  {8, 12},  {9, 14},  {10, 16}, {11, 17},
                                               {12, 19}, {13, 20}, {14, 22}, {22, 35}};
        for (const auto& [base, scaled] : elsewhere) {
            // The size goes into the row name, so a failure tells which of the 27 rows broke.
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
        // The base size comes before the platform here, the reverse of the column order.
        QCOMPARE(hrd::scaled_point_size(base, platform), expected);
    }

    // Windows gets a relative folder with a closing slash, the others an absolute one without it.
    // Callers therefore have to join names in a way that copes with both forms.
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
        // The home folder is passed in, so the result does not depend on who runs the test. On
        // Windows it leaves no trace in the result.
        QCOMPARE(hrd::default_contents_directory(platform, QStringLiteral("/Users/ana")), expected);
    }

    // The order of the items counts as well as their text, since lists compare position by
    // position. Windows has arrow characters of its own; the first item is the same everywhere.
    void sort_box_items_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("windows") << Platform::Windows
                                 << QStringList{"Recent", QString::fromUtf8("Name \u2BC5"),
                                                QString::fromUtf8("Name \u2BC6")};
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

    // Either the shell opens the folder and the program name is empty, or a named program does.
    // The two columns keep these cases apart.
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
        // The space in the path matters: it has to stay a single argument and not fall into
        // "/data/Contents/Grand" and "Piano".
        const QString path = QStringLiteral("/data/Contents/Grand Piano");
        const hrd::FolderOpener opener = hrd::folder_opener(platform, path);
        QCOMPARE(opener.shell_default_action, shell);
        QCOMPARE(opener.program, program);
        // The path is expected among the arguments on Windows too, although no program is named
        // there.
        QCOMPARE(opener.arguments, QStringList{path});
    }

    // The extension keeps its dot, so name and extension joined give back the path. A dot counts
    // when it stands in the last part of the path and is not the first character of that part.
    void split_resource_name_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("extension");
        QTest::newRow("picture") << "./images/login_back.png"
                                 << "./images/login_back"
                                 << ".png";
        QTest::newRow("font") << "Roboto-Bold.ttf"
                              << "Roboto-Bold"
                              << ".ttf";
        QTest::newRow("program without extension") << "./unar"
                                                   << "./unar"
                                                   << "";
        // The last dot of the whole path is in "v1.2". Cutting there would give the name "./v1"
        // and the extension ".2/unar".
        QTest::newRow("dot in a folder name") << "./v1.2/unar"
                                              << "./v1.2/unar"
                                              << "";
        // Cutting at this dot would leave a name that ends in a slash.
        QTest::newRow("leading dot only") << "./.hidden"
                                          << "./.hidden"
                                          << "";
    }
    void split_resource_name()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(QString, extension);
        // Splitting works on the text alone; none of these files has to exist.
        const hrd::ResourceName split = hrd::split_resource_name(path);
        QCOMPARE(split.name, name);
        QCOMPARE(split.extension, extension);
    }

    void resource_folders()
    {
        // A program in <prefix>/bin: its folder, the build tree's resource
        // root beside it, the installed resources, then the system's fonts.
        QCOMPARE(
            hrd::resource_folders(Platform::Linux, "/home/u", "/opt/hrd/bin"),
            (QStringList{"/home/u", "/opt/hrd/bin", "/opt/hrd/resources", "/opt/hrd/share/halvorn-razarudo-downloader",
                         "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF"}));
        // Started in its own folder: listed once. Other systems have no
        // system fonts folder.
        QCOMPARE(hrd::resource_folders(Platform::Windows, "/opt/hrd/bin/", "/opt/hrd/bin"),
                 (QStringList{"/opt/hrd/bin", "/opt/hrd/resources", "/opt/hrd/share/halvorn-razarudo-downloader"}));
        // Program folder not known.
        QCOMPARE(hrd::resource_folders(Platform::MacOS, "/home/u", QString()), QStringList{"/home/u"});

        // Programs shipped with the client are looked for beside the program only.
        QCOMPARE(hrd::program_folders("/opt/hrd/bin"),
                 (QStringList{"/opt/hrd/bin", "/opt/hrd/resources", "/opt/hrd/share/halvorn-razarudo-downloader"}));
        // With the program's folder unknown or relative there is nowhere to look. Falling back to
        // a relative folder would bring the working directory back in for programs.
        QVERIFY(hrd::program_folders(QString()).isEmpty());
        QVERIFY(hrd::program_folders("bin").isEmpty());
    }

    void resource_path_rule()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The temporary folder may itself be reached through a link. The rule returns resolved
        // paths, so the expected ones must start from the resolved root.
        const QString root = QFileInfo(dir.path()).canonicalFilePath();
        // Creates the parent folders and an empty file, and tells whether that worked. Empty files
        // are enough because the lookup goes by existence, not content.
        const auto make_file = [&](const QString& relative) {
            const QString path = root + QLatin1Char('/') + relative;
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            return file.open(QIODevice::WriteOnly);
        };
        // A working directory (reached through a link) with a font only, and
        // an install tree.
        QVERIFY(make_file("work/Roboto-Bold.ttf"));
        QVERIFY(make_file("usr/share/halvorn-razarudo-downloader/Roboto-Bold.ttf"));
        QVERIFY(make_file("usr/share/halvorn-razarudo-downloader/images/login_back.png"));
        // The program's folder stays empty, so whatever is found must come from the folders beside
        // it.
        QVERIFY(QDir(root).mkpath("usr/bin"));
        QVERIFY(QFile::link(root + "/work", root + "/work-link"));
        const QString work = root + "/work-link";

        // No bundled path is passed here, so macOS goes through the folders like the others and
        // the same results hold for all three.
        for (Platform platform : {Platform::Windows, Platform::Linux, Platform::MacOS}) {
            const QStringList folders = hrd::resource_folders(platform, work, root + "/usr/bin");
            // The working directory comes first; links resolved.
            hrd::ResourceLookup found = hrd::resource_path_rule(platform, folders, "Roboto-Bold.ttf");
            QCOMPARE(found.path, root + "/work/Roboto-Bold.ttf");
            QVERIFY(found.found);
            // Not there: the installed resources beside the program.
            found = hrd::resource_path_rule(platform, folders, "./images/login_back.png");
            QCOMPARE(found.path, root + "/usr/share/halvorn-razarudo-downloader/images/login_back.png");
            QVERIFY(found.found);
            // Nowhere: the path in the working directory, "." parts removed.
            found = hrd::resource_path_rule(platform, folders, "./unar");
            QCOMPARE(found.path, root + "/work/unar");
            QVERIFY(!found.found);
        }

        // A program planted in the working directory is not found among the
        // program's folders, whatever resources would find there.
        QVERIFY(make_file("work/unar"));
        // Now both places hold a file of this name. The answer below shows that the list of
        // folders decides, not the mere presence of a file.
        QVERIFY(make_file("usr/share/halvorn-razarudo-downloader/unar"));
        QCOMPARE(hrd::resource_path_rule(Platform::Linux, hrd::program_folders(root + "/usr/bin"), "./unar").path,
                 root + "/usr/share/halvorn-razarudo-downloader/unar");
        // With the installed copy gone, just the one in the working directory is left, and the
        // lookup has to report nothing found.
        QVERIFY(QFile::remove(root + "/usr/share/halvorn-razarudo-downloader/unar"));
        QVERIFY(!hrd::resource_path_rule(Platform::Linux, hrd::program_folders(root + "/usr/bin"), "./unar").found);
        QVERIFY(QFile::remove(root + "/work/unar"));

        // The build tree's resource root wins over an installed copy.
        QVERIFY(make_file("usr/resources/images/login_back.png"));
        // Both usr/resources and the installed folder hold this picture now. The first comes
        // earlier in the list, so a build tree uses its own files.
        QCOMPARE(hrd::resource_path_rule(Platform::Linux,
                                         hrd::resource_folders(Platform::Linux, work, root + "/usr/bin"),
                                         "./images/login_back.png")
                     .path,
                 root + "/usr/resources/images/login_back.png");

        // The application bundle answers first on macOS only.
        const QStringList folders{work};
        // This file is not created: on macOS a bundled path is taken as given, without a look at
        // the disk.
        const QString bundled = QStringLiteral("/Applications/HRD.app/Contents/Resources/images/login_back.png");
        QCOMPARE(hrd::resource_path_rule(Platform::MacOS, folders, "./images/login_back.png", bundled).path, bundled);
        // The bundled path is ignored here. The working directory has no images folder, so the
        // expected path is the one given for a file not found, with the link resolved.
        QCOMPARE(hrd::resource_path_rule(Platform::Linux, folders, "./images/login_back.png", bundled).path,
                 root + "/work/images/login_back.png");
    }

    // The home folder is fixed in the test below, and the environment values arrive as arguments.
    // The rows for the three systems therefore run on one host without touching its environment.
    void log_file_location_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<QString>("state_home");
        QTest::addColumn<QString>("local_app_data");
        QTest::addColumn<QString>("expected");
        QTest::newRow("linux, XDG_STATE_HOME unset") << Platform::Linux << ""
                                                     << ""
                                                     << "/home/u/.local/state/halvorn_razarudo/downloader.log";
        // The closing slash of the variable must not lead to a doubled one in the result.
        QTest::newRow("linux, XDG_STATE_HOME set") << Platform::Linux << "/var/state/u/"
                                                   << ""
                                                   << "/var/state/u/halvorn_razarudo/downloader.log";
        // A relative XDG_STATE_HOME is not valid and is ignored.
        QTest::newRow("linux, relative XDG_STATE_HOME") << Platform::Linux << "state"
                                                        << ""
                                                        << "/home/u/.local/state/halvorn_razarudo/downloader.log";
        // macOS has its own place for logs, so a valid state folder changes nothing.
        QTest::newRow("macos") << Platform::MacOS << "/var/state/u"
                               << ""
                               << "/home/u/Library/Logs/halvorn_razarudo/downloader.log";
        // Backslashes come out as forward slashes, the form Qt uses for paths on every system.
        QTest::newRow("windows, LOCALAPPDATA set") << Platform::Windows << ""
                                                   << "C:\\Users\\u\\AppData\\Local"
                                                   << "C:/Users/u/AppData/Local/halvorn_razarudo/downloader.log";
        // Without the variable the usual folder is built from the home folder, so a log path still
        // results.
        QTest::newRow("windows, LOCALAPPDATA unset") << Platform::Windows << ""
                                                     << ""
                                                     << "/home/u/AppData/Local/halvorn_razarudo/downloader.log";
    }
    void log_file_location()
    {
        QFETCH(Platform, platform);
        QFETCH(QString, state_home);
        QFETCH(QString, local_app_data);
        QFETCH(QString, expected);
        QCOMPARE(hrd::log_file_location(platform, "/home/u", state_home, local_app_data), expected);
    }

    // After the program come three facts: whether it started, its exit status and whether it
    // crashed. The message follows from the first fact that explains the failure.
    void opener_failure()
    {
        // The hint about the package is for Linux, where xdg-open may not be installed. The macOS
        // message below does without it.
        QCOMPARE(hrd::opener_failure(Platform::Linux, "xdg-open", false, 0, false),
                 QStringLiteral("The program xdg-open was not found or could not be started. "
                                "It comes with the package xdg-utils."));
        QCOMPARE(hrd::opener_failure(Platform::MacOS, "open", false, 0, false),
                 QStringLiteral("The program open was not found or could not be started."));
        // xdg-open defines 3 as a missing tool and 4 as a failed action, so these get words of
        // their own. Other numbers, such as 9, are reported as they are.
        QCOMPARE(hrd::opener_failure(Platform::Linux, "xdg-open", true, 3, false),
                 QStringLiteral("No program to open it was found."));
        QCOMPARE(hrd::opener_failure(Platform::Linux, "xdg-open", true, 4, false),
                 QStringLiteral("The program that opens it failed."));
        QCOMPARE(hrd::opener_failure(Platform::Linux, "xdg-open", true, 9, false),
                 QStringLiteral("The program xdg-open ended with status 9."));
        // The same status from another program has no such meaning and is shown as a number.
        QCOMPARE(hrd::opener_failure(Platform::MacOS, "open", true, 3, false),
                 QStringLiteral("The program open ended with status 3."));
        // A crash has to win over the status, since 0 alone would look like success.
        QCOMPARE(hrd::opener_failure(Platform::Linux, "xdg-open", true, 0, true),
                 QStringLiteral("The program xdg-open stopped unexpectedly."));
        // No program is named when the shell opens the folder, so the sentence must do without
        // one.
        QCOMPARE(hrd::opener_failure(Platform::Windows, QString(), false, 0, false),
                 QStringLiteral("The desktop could not open it."));
    }
};

// Runs without a GUI application, so no display is needed.
QTEST_GUILESS_MAIN(TestAppRules)
#include "test_app_rules.moc"
