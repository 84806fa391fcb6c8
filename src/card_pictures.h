#pragma once

// The cards' pictures: a loader with its workers and disk cache, and the
// delivery of each picture to the card that asked for it, on the GUI thread.
// A card deleted before its picture arrives is simply skipped.

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

namespace hrd {
class PictureLoader;
}
class Product;

class CardPictures : public QObject {
    Q_OBJECT

public:
    explicit CardPictures(QObject* parent = nullptr);
    ~CardPictures() override;

    // Asks for the picture at url for the card (with the client credentials
    // when the picture is on the service's own origin). Nothing for an
    // empty url.
    void fetch(Product* card, const QString& url);
    // Forgets the requests not yet started (the session ended).
    void drop_waiting();

signals:
    // From a worker thread; received queued on the GUI thread.
    void arrived(quint64 ticket, const QImage& image);

private:
    void deliver(quint64 ticket, const QImage& image);

    QHash<quint64, QPointer<Product>> waiting_;
    std::unique_ptr<hrd::PictureLoader> loader_;
};
