#pragma once

// Helpers shared by the GUI units: resource lookup, the page title look and
// the drawing of SVG pictures and tinted icons.
//
// (The connectivity probe and its checker join this unit with the service
// client.)

#include <QColor>
#include <QPixmap>
#include <QSize>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

// Start-up look of the application: its name, the Fusion style, the dark
// palette and the tooltip style sheet. The entry calls it before creating the
// main window; tools and tests that show pages call it too.
void setup_application(QApplication& app);

// Absolute path of a resource file: from the application bundle on macOS,
// otherwise relative_path taken from the working directory with links
// resolved. Logs the returned path.
QString resource_path(const QString& relative_path);

// Style of the content pages' titles (progress, settings and about pages).
extern const char* const PAGE_TITLE_STYLE;
// The catalogue page writes "border-width:" without the space.
extern const char* const CATALOGUE_TITLE_STYLE;

// A page title: base size 22 bold, PAGE_TITLE_STYLE (or style), plain text.
QLabel* make_page_title(const QString& text, QWidget* parent = nullptr, const char* style = PAGE_TITLE_STYLE);

// The SVG file rendered to fit `fit` with its aspect ratio kept, smooth, at the
// screen's device pixel ratio. Null when the file cannot be read.
QPixmap svg_pixmap(const QString& file_path, const QSize& fit);

// The menu icon `name` (a file "icons/<name>.svg" of the resource root) drawn
// at `size` in one colour. Pictures are cached per name, size and tint.
QPixmap tinted_icon(const QString& name, const QColor& tint, const QSize& size);
