#pragma once

// Helpers shared by the GUI units: resource lookup, the page title look, the
// drawing of SVG pictures and tinted icons, and the connectivity probe with
// its checker.

#include <QColor>
#include <QLabel>
#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <atomic>
#include <memory>

class QApplication;
class QKeyEvent;
class QWidget;

// Start-up look of the application: its name, the Fusion style, the dark
// palette and the tooltip style sheet; web links go through
// route_web_links_to_desktop(). The entry calls it before creating the
// main window; tools and tests that show pages call it too.
void setup_application(QApplication& app);

// Absolute path of a resource file, links resolved: from the application
// bundle on macOS, otherwise from the first folder that has it among the
// working directory, the program's folder, the build tree's resource root
// (../resources), the installed resources
// (../share/halvorn-razarudo-downloader) and, on Linux, the system's Roboto
// fonts (see hrd::resource_folders). A file found nowhere gives its path in
// the working directory and is logged once with the folders searched. Logs
// the returned path.
QString resource_path(const QString& relative_path);

// Absolute path of a program shipped among the resources (the embedded RAR
// extractor): the application bundle on macOS, otherwise the first of the
// program's own folders that has it (see hrd::program_folders), never the
// working directory. Empty when none has it.
QString bundled_program_path(const QString& relative_path);

// Style of the content pages' titles (progress, settings and about pages).
extern const char* const PAGE_TITLE_STYLE;
// The catalogue page writes "border-width:" without the space.
extern const char* const CATALOGUE_TITLE_STYLE;

// A page title: base size 22 bold, PAGE_TITLE_STYLE (or style), plain text.
QLabel* make_page_title(const QString& text, QWidget* parent = nullptr, const char* style = PAGE_TITLE_STYLE);

// A label holding one link (rich text): a click opens it, and so do Return,
// Enter and Space while the label has the keyboard focus. Tab stops at the
// label once, in either direction.
class LinkLabel : public QLabel {
    Q_OBJECT

public:
    LinkLabel(const QString& html, const QString& url, QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QString url_;
};

// The SVG file rendered to fit `fit` with its aspect ratio kept, smooth, at the
// screen's device pixel ratio. Null when the file cannot be read.
QPixmap svg_pixmap(const QString& file_path, const QSize& fit);

// The menu icon `name` (a file "icons/<name>.svg" of the resource root) drawn
// at `size` in one colour. Pictures are cached per name, size and tint.
QPixmap tinted_icon(const QString& name, const QColor& tint, const QSize& size);

// The connectivity probe: GET of the web site's root page (SITE_URL()) without
// credentials; true when a status below 400 arrives. Blocks the calling thread
// for at most the probe's time limit.
bool has_internet_connection();

class InternetSignals : public QObject {
    Q_OBJECT
signals:
    void has_internet(bool connected);
};

// Runs the probe on the calling thread (a tick of the connectivity watch) and
// reports the result through internet_signals->has_internet. Receivers on the
// GUI thread get it queued.
class InternetChecker {
public:
    InternetChecker();
    ~InternetChecker();
    InternetChecker(const InternetChecker&) = delete;
    InternetChecker& operator=(const InternetChecker&) = delete;

    void has_internet_connection();
    // Abandons probes under way and reports no more (the window is closing).
    void stop();

    // "signals" is a Qt keyword. Lives on the thread that made the checker.
    std::unique_ptr<InternetSignals> internet_signals;

private:
    std::atomic<bool> stopped_{false};
};
