#pragma once

// The cards' pictures: a loader with its workers and disk cache, and a
// memory cache bounded in bytes on the GUI thread. A card asks for the
// picture of the product it shows (want) and gives it up when it shows
// another (release); a request that no card wants any more is dropped
// before a worker takes it, so that scrolling past a thousand cards fetches
// only what stays on screen.

#include <QCache>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <memory>

namespace hrd {
class PictureLoader;
}

class CardPictures : public QObject {
    Q_OBJECT

public:
    // What the memory cache holds at most, in bytes of pixels: some hundred
    // card-sized pictures, several screens of cards.
    static constexpr int kMemoryBytes = 48 * 1024 * 1024;

    explicit CardPictures(QObject* parent = nullptr);
    ~CardPictures() override;

    // A card shows the picture at url: fetched unless it is in memory or on
    // its way (with the client credentials when the picture is on the
    // service's own origin). Each want is matched by a release.
    void want(const QString& url);
    void release(const QString& url);
    // The picture when it is in memory; null otherwise.
    QPixmap pixmap(const QString& url) const;
    // Forgets the requests not yet started and the pictures that could not
    // be had (the session ended, or the catalogue is about to be replaced).
    void drop_waiting();

    // Bytes of the pictures in memory.
    int memory_bytes() const { return memory_.totalCost(); }

signals:
    // A picture arrived (ready) or could not be had (nothing is sent then).
    void ready(const QString& url);
    // From a worker thread; received queued on the GUI thread.
    void loaded(quint64 ticket, const QImage& image);

private:
    void deliver(quint64 ticket, const QImage& image);

    struct Request {
        quint64 ticket = 0;
    };
    QHash<QString, Request> requests_;  // url -> its request on its way
    QHash<quint64, QString> tickets_;   // ticket -> url
    QHash<QString, int> wanted_;        // url -> cards that show it
    QSet<QString> unavailable_;         // no picture this session: not asked again
    QCache<QString, QPixmap> memory_;
    std::unique_ptr<hrd::PictureLoader> loader_;
};
