/*
 * Sets the start-up look of the GUI, finds resource and program files on disk, draws SVG pictures
 * at the screen's pixel density and probes the web site. The two lookups collect candidate folders
 * and the bundle's answer, then leave the choice to hrd::resource_path_rule. An icon goes from its
 * name through resource_path to svg_pixmap, is recoloured there and then stays in function statics
 * that have no lock, so icons are made on the GUI thread. The checker shares an atomic flag
 * between the thread that probes and the one that stops it.
 */
#include "utils.h"

#include "config.h"
#include "core/app_rules.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/service_client.h"
#include "desktop_open.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QHash>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QSet>
#include <QStyleFactory>
#include <QSvgRenderer>
#include <QUrl>
#include <mutex>

#ifdef Q_OS_MACOS
#include <CoreFoundation/CoreFoundation.h>
#endif

const char* const PAGE_TITLE_STYLE =
    "QLabel {margin-left: 5; border: 3px solid #387B84; border-width : 0px 0px 0px 14px; color: #FFFFFF}";
const char* const CATALOGUE_TITLE_STYLE =
    "QLabel {margin-left: 5; border: 3px solid #387B84; border-width: 0px 0px 0px 14px; color: #FFFFFF}";

namespace {

// The application bundle's resource of that name and type, or empty.
QString bundle_resource(const QString& relative_path)
{
#ifdef Q_OS_MACOS
    const hrd::ResourceName split = hrd::split_resource_name(relative_path);
    // The bundle takes the type without its dot.
    const QString type = split.extension.mid(1);
    QString found;
    // toCFString and the Copy calls below hand over objects that the caller must release. The main
    // bundle comes from a Get call and is not released.
    CFStringRef name = split.name.toCFString();
    // A name without an extension, such as ./unar, has an empty type; null then takes the place of
    // an empty type string.
    CFStringRef kind = type.isEmpty() ? nullptr : type.toCFString();
    if (CFURLRef url = CFBundleCopyResourceURL(CFBundleGetMainBundle(), name, kind, nullptr)) {
        if (CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle)) {
            found = QString::fromCFString(path);
            CFRelease(path);
        }
        CFRelease(url);
    }
    CFRelease(name);
    // CFRelease must not be given null, and kind is null for a name without an extension.
    if (kind)
        CFRelease(kind);
    return found;
#else
    Q_UNUSED(relative_path);
    return QString();
#endif
}

qreal device_ratio()
{
    // Without an application object there is no screen to ask, so pictures keep their nominal
    // size.
    return qApp ? qApp->devicePixelRatio() : 1.0;
}

}  // namespace

void setup_application(QApplication& app)
{
    app.setApplicationName(QStringLiteral("Halvorn Razarudo Downloader"));
    // Lets the desktop match the windows with the menu entry and its icon.
    app.setDesktopFileName(QStringLiteral("example.downloader.halvorn_razarudo_downloader"));
    // Fusion draws its controls from the palette, so the colours set below reach them. The
    // application takes ownership of the style.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    // setColor without a colour group sets the role for active, inactive and disabled widgets
    // alike. Roles not named here keep their default colours.
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(53, 53, 53));
    palette.setColor(QPalette::WindowText, QColor(QStringLiteral("#9D9D9D")));
    palette.setColor(QPalette::Base, QColor(25, 25, 25));
    palette.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
    palette.setColor(QPalette::ToolTipBase, Qt::white);
    palette.setColor(QPalette::ToolTipText, Qt::white);
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, QColor(53, 53, 53));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::BrightText, Qt::red);
    palette.setColor(QPalette::Link, QColor(42, 130, 218));
    palette.setColor(QPalette::Highlight, QColor(42, 130, 218));
    palette.setColor(QPalette::HighlightedText, Qt::black);
    app.setPalette(palette);

    app.setStyleSheet(
        QStringLiteral("QToolTip { color: #ffffff; background-color: #2a82da; border: 1px solid white; }"));

    // Links of the labels reach the browser without blocking the window and
    // tell when they cannot.
    route_web_links_to_desktop();
}

QString resource_path(const QString& relative_path)
{
    const hrd::Platform platform = hrd::current_platform();
    const QString bundled = platform == hrd::Platform::MacOS ? bundle_resource(relative_path) : QString();
    // applicationDirPath needs an application object. An empty folder leaves just the working
    // directory to search.
    const QString program_dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    const QStringList folders = hrd::resource_folders(platform, QDir::currentPath(), program_dir);
    const hrd::ResourceLookup lookup = hrd::resource_path_rule(platform, folders, relative_path, bundled);
    if (!lookup.found) {
        // Once per name: pictures are looked up again at every sign-in.
        static std::mutex mutex;
        static QSet<QString> reported;
        std::lock_guard<std::mutex> lock(mutex);
        if (!reported.contains(relative_path)) {
            reported.insert(relative_path);
            hrd::log(
                QStringLiteral("Resource %1 not found in: %2").arg(relative_path, folders.join(QStringLiteral(", "))));
        }
    }
    hrd::log(lookup.path);
    return lookup.path;
}

QString bundled_program_path(const QString& relative_path)
{
    const hrd::Platform platform = hrd::current_platform();
    const QString bundled = platform == hrd::Platform::MacOS ? bundle_resource(relative_path) : QString();
    const QString program_dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    const QStringList folders = hrd::program_folders(program_dir);
    // With neither a program folder nor a bundled file there is nothing to choose from.
    if (folders.isEmpty() && bundled.isEmpty())
        return {};
    const hrd::ResourceLookup lookup = hrd::resource_path_rule(platform, folders, relative_path, bundled);
    // The rule returns a path even when it finds nothing. Dropping it lets callers test for empty
    // instead of starting a program that is not there.
    return lookup.found ? lookup.path : QString();
}

QLabel* make_page_title(const QString& text, QWidget* parent, const char* style)
{
    auto* title = new QLabel(text, parent);
    // Text with angle brackets is shown as written instead of being read as markup.
    title->setTextFormat(Qt::PlainText);
    title->setFont(scaled_font(22, true));
    title->setStyleSheet(QString::fromLatin1(style));
    return title;
}

// The address is kept apart from the HTML because the key handler opens it directly, without the
// label's link handling.
LinkLabel::LinkLabel(const QString& html, const QString& url, QWidget* parent) : QLabel(html, parent), url_(url)
{
    setTextFormat(Qt::RichText);
    setOpenExternalLinks(true);
    // Not LinksAccessibleByKeyboard: the label's own link navigation makes
    // two stops of one link and holds Shift+Tab.
    setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    // Must follow setTextInteractionFlags, which sets a focus policy of its own and would take the
    // label out of the Tab order.
    setFocusPolicy(Qt::StrongFocus);
}

void LinkLabel::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        // A held key sends repeats; just the first press opens the page. Repeats are still
        // accepted, so they do not travel on to the parent.
        if (!event->isAutoRepeat())
            QDesktopServices::openUrl(QUrl(url_));
        event->accept();
        return;
    default:
        QLabel::keyPressEvent(event);
    }
}

QPixmap svg_pixmap(const QString& file_path, const QSize& fit)
{
    QSvgRenderer renderer(file_path);
    if (!renderer.isValid())
        return QPixmap();
    // A 24 x 12 picture fitted into 48 x 48 becomes 48 x 24. At a ratio of 2 the pixmap then gets
    // 96 x 48 real pixels.
    const QSize size = renderer.defaultSize().scaled(fit, Qt::KeepAspectRatio);
    const qreal ratio = device_ratio();
    QPixmap pixmap(size * ratio);
    // A new pixmap has undefined content, which would show through wherever the picture is
    // transparent.
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        renderer.render(&painter);
    }
    // Set after painting, which worked in real pixels. From here on 96 x 48 pixels at a ratio of 2
    // count as 48 x 24.
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QPixmap tinted_icon(const QString& name, const QColor& tint, const QSize& size)
{
    // Paths are kept per name, so a second tint or size of an icon neither searches nor logs
    // again.
    static QHash<QString, QString> files;
    static QHash<QString, QPixmap> cache;
    // A key looks like "close|#ffffffff|24x24". The alpha is part of it, so a translucent tint
    // does not get the opaque picture.
    const QString key = name + QLatin1Char('|') + tint.name(QColor::HexArgb) + QLatin1Char('|')
                        + QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height());
    auto hit = cache.constFind(key);
    if (hit != cache.constEnd())
        return *hit;

    if (!files.contains(name))
        files.insert(name, resource_path(QStringLiteral("./icons/") + name + QStringLiteral(".svg")));
    QPixmap pixmap = svg_pixmap(files.value(name), size);
    if (!pixmap.isNull()) {
        QPainter painter(&pixmap);
        // SourceIn keeps the alpha of the picture and replaces its colour, so smooth edges stay
        // smooth.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), tint);
    }
    // A null picture is cached as well, so an unreadable icon is not tried again for the same key.
    cache.insert(key, pixmap);
    return pixmap;
}

bool has_internet_connection()
{
    return hrd::service::probe_site(SITE_URL());
}

InternetChecker::InternetChecker() : internet_signals(std::make_unique<InternetSignals>()) {}

InternetChecker::~InternetChecker() = default;

void InternetChecker::has_internet_connection()
{
    // The watch logs nothing: a failure would fill the log every few seconds.
    const bool connected = hrd::service::probe_site_result(SITE_URL(), [this] { return stopped_.load(); }).outcome
                           == hrd::service::ProbeOutcome::Reachable;
    // A stop may arrive while the probe runs, so the flag is read again before the result goes
    // out.
    if (!stopped_)
        emit internet_signals->has_internet(connected);
}

// Sets the flag without waiting: a probe may still be running when this returns, so the checker
// must outlive it.
void InternetChecker::stop()
{
    stopped_ = true;
}
