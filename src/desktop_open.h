#pragma once

// Opening folders in the file manager and web pages in the browser. Nothing
// waits for the program that opens them, so the window stays responsive; a
// failure that becomes known (the program missing, or ending with an error)
// shows a short message box over `parent` (the active window when null) and
// is logged.

#include <QUrl>

class QWidget;

// A folder (a local file URL) or a web page, through the desktop's opener
// (xdg-open on Linux, open on macOS, the shell on Windows). Returns false when
// it could not be handed over at all (the box is showing), true when the
// opener was started (a failure it reports later still shows the box).
bool open_with_desktop(const QUrl& target, QWidget* parent);

// A web page through QDesktopServices::openUrl, so that a handler set for its
// scheme receives it; a failure reported there shows the box.
bool open_web_page(const QUrl& url, QWidget* parent);

// Sends the http and https links that Qt opens through QDesktopServices (the
// labels with external links) to open_with_desktop. Not on Windows, where
// QDesktopServices hands them to the shell and reports failures itself.
void route_web_links_to_desktop();
