// Renders an SVG picture to a square PNG icon (the desktop icons made by the
// build):
//   hrd-render-icon SOURCE.svg SIZE OUT.png
// The picture is fitted into SIZE x SIZE with its aspect ratio kept, centred
// on a transparent background, antialiased. Folders of OUT are made.

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char* argv[])
{
    // Raster painting on an image needs no application object (and so no
    // display).
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    bool size_ok = false;
    const int size = args.size() == 3 ? args.at(1).toInt(&size_ok) : 0;
    if (!size_ok || size <= 0) {
        std::fprintf(stderr, "usage: hrd-render-icon SOURCE.svg SIZE OUT.png\n");
        return 2;
    }
    QSvgRenderer renderer(args.at(0));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "hrd-render-icon: cannot read %s\n", qPrintable(args.at(0)));
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSizeF fitted = QSizeF(renderer.defaultSize()).scaled(size, size, Qt::KeepAspectRatio);
    const QRectF target((size - fitted.width()) / 2, (size - fitted.height()) / 2, fitted.width(), fitted.height());
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        renderer.render(&painter, target);
    }
    const QString out = args.at(2);
    QDir().mkpath(QFileInfo(out).absolutePath());
    if (!image.convertToFormat(QImage::Format_ARGB32).save(out, "PNG")) {
        std::fprintf(stderr, "hrd-render-icon: cannot write %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}
