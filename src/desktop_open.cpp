/*
 * Hands folders and web pages to the desktop's opener and reports what goes wrong.
 * open_with_desktop lets hrd::folder_opener choose between QDesktopServices and a separate
 * program; that program runs in a QProcess whose signals log its output, report its failure and
 * delete it. open_web_page starts at QDesktopServices, which, once route_web_links_to_desktop has
 * run, passes http and https links through LinkRouter into open_with_desktop. Failures end in
 * show_failure, which does not block.
 */
#include "desktop_open.h"

#include "core/app_rules.h"
#include "core/log.h"
#include "core/platform.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>
#include <memory>

namespace {

// Lines of an opener's output copied to the log, at most: a file manager
// started in the foreground may go on talking for its whole life.
constexpr int OPENER_LOG_LINES = 20;

void show_failure(QWidget* parent, const QUrl& target, const QString& why)
{
    const bool folder = target.isLocalFile();
    const QString what = folder ? target.toLocalFile() : target.toDisplayString();
    hrd::log(folder ? QStringLiteral("Cannot open the folder") : QStringLiteral("Cannot open the web page"), what, why);
    if (!parent)
        parent = QApplication::activeWindow();
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Halvorn Razarudo Downloader"),
                                folder ? QStringLiteral("Could not open the folder %1.").arg(what)
                                       : QStringLiteral("Could not open %1 in the web browser.").arg(what),
                                QMessageBox::Ok, parent);
    // The main text holds a path or URL; automatic detection could take tag-like characters in it
    // for rich text.
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(why);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();  // returns at once: the window goes on
}

// Routes QDesktopServices' web links to open_with_desktop.
class LinkRouter : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
public slots:
    // QDesktopServices finds this slot by the name given at registration, so renaming it or
    // changing its argument breaks the routing without a compile error.
    void open(const QUrl& url) { open_with_desktop(url, QApplication::activeWindow()); }
};

}  // namespace

bool open_with_desktop(const QUrl& target, QWidget* parent)
{
    const hrd::Platform platform = hrd::current_platform();
    const QString argument = target.isLocalFile() ? target.toLocalFile() : target.toString(QUrl::FullyEncoded);
    const hrd::FolderOpener how = hrd::folder_opener(platform, argument);
    if (how.shell_default_action) {
        if (QDesktopServices::openUrl(target))
            return true;
        show_failure(parent, target, hrd::opener_failure(platform, QString(), false, 0, false));
        return false;
    }
    const QString program = QStandardPaths::findExecutable(how.program);
    if (program.isEmpty()) {
        show_failure(parent, target, hrd::opener_failure(platform, how.program, false, 0, false));
        return false;
    }

    // No parent: an opener still running when the window closes (some start
    // the file manager in the foreground) is left alone, not killed.
    auto* process = new QProcess;
    process->setProgram(program);
    process->setArguments(how.arguments);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    // The window may be gone before the process ends; the pointer then reads null and show_failure
    // falls back to the active window.
    const QPointer<QWidget> box_parent(parent);
    // Both output handlers hold a copy of this pointer, so they count against one limit.
    auto lines_logged = std::make_shared<int>(0);
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [process, how, lines_logged] {
        // A partial line stays buffered until its newline comes or finished() collects it. Lines
        // past the limit are still read, so they do not pile up: of 25 non-empty lines the first
        // 20 are logged.
        while (process->canReadLine()) {
            const QString line = QString::fromLocal8Bit(process->readLine()).trimmed();
            if (!line.isEmpty() && (*lines_logged)++ < OPENER_LOG_LINES)
                hrd::log(how.program + QLatin1Char(':'), line);
        }
    });
    // A program that fails to start does not emit finished(), so this handler has to report it and
    // delete the process itself.
    QObject::connect(process, &QProcess::errorOccurred, process, [=](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;  // a crash also ends in finished()
        show_failure(box_parent, target, hrd::opener_failure(platform, how.program, false, 0, false));
        process->deleteLater();
    });
    QObject::connect(process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), process,
                     [=](int exit_status, QProcess::ExitStatus status) {
                         const QString rest = QString::fromLocal8Bit(process->readAll()).trimmed();
                         if (!rest.isEmpty() && *lines_logged < OPENER_LOG_LINES)
                             hrd::log(how.program + QLatin1Char(':'), rest);
                         const bool crashed = status == QProcess::CrashExit;
                         if (crashed || exit_status != 0)
                             show_failure(box_parent, target,
                                          hrd::opener_failure(platform, how.program, true, exit_status, crashed));
                         process->deleteLater();
                     });
    process->start();
    return true;
}

bool open_web_page(const QUrl& url, QWidget* parent)
{
    // With a link handler registered, openUrl reports only that the slot was called; a failure
    // inside it shows its own box.
    if (QDesktopServices::openUrl(url))
        return true;
    show_failure(parent, url, hrd::opener_failure(hrd::current_platform(), QString(), false, 0, false));
    return false;
}

void route_web_links_to_desktop()
{
    // The openUrl call inside open_with_desktop would come back to LinkRouter for these schemes,
    // so routing suits only platforms where folder_opener names a program.
    if (hrd::current_platform() == hrd::Platform::Windows || !qApp)
        return;
    // qApp owns the router, so the pointer turns null when the application object goes and a later
    // call builds a new one.
    static QPointer<LinkRouter> router;
    if (!router)
        router = new LinkRouter(qApp);
    QDesktopServices::setUrlHandler(QStringLiteral("http"), router, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), router, "open");
}

#include "desktop_open.moc"
