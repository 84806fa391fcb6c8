/*
 * Counts how many cards want each address and keeps at most one request on its way for it. A
 * finished fetch comes back through the loaded signal to deliver, which stores the picture in
 * memory and emits ready if a card still wants it. requests_ and tickets_ mirror each other and
 * must change together.
 */
#include "card_pictures.h"

#include "config.h"
#include "core/picture_loader.h"

CardPictures::CardPictures(QObject* parent) : QObject(parent)
{
    memory_.setMaxCost(kMemoryBytes);
    // Queued, so even a fetch that ends at once is delivered after want has noted its ticket.
    connect(this, &CardPictures::loaded, this, &CardPictures::deliver, Qt::QueuedConnection);
    hrd::PictureLoader::Options options;
    options.cache_dir = hrd::PictureCache::default_dir();
    options.fit = QSize(PRODUCT_WIDTH, PRODUCT_HEIGHT);
    loader_ = std::make_unique<hrd::PictureLoader>(
        options, [this](const hrd::PictureLoader::Result& result) { emit loaded(result.ticket, result.image); });
}

CardPictures::~CardPictures()
{
    // The workers end before this object, which they signal through, goes.
    loader_.reset();
}

void CardPictures::want(const QString& url)
{
    if (url.isEmpty())
        return;
    ++wanted_[url];
    if (memory_.contains(url) || requests_.contains(url) || unavailable_.contains(url))
        return;
    hrd::PictureLoader::Request request;
    request.url = url.toStdString();
    request.api_url = API_URL().toStdString();
    request.client = {CLIENT_USER().toStdString(), CLIENT_PASSWORD().toStdString()};
    const quint64 ticket = loader_->fetch(std::move(request));
    requests_.insert(url, Request{ticket});
    tickets_.insert(ticket, url);
}

void CardPictures::release(const QString& url)
{
    auto wanted = wanted_.find(url);
    if (wanted == wanted_.end())
        return;
    if (--wanted.value() > 0)
        return;
    wanted_.erase(wanted);
    // No card shows it any more: a request still waiting for a worker goes.
    const auto request = requests_.find(url);
    // When cancel refuses, both entries stay, so that deliver can still match the result to its
    // address.
    if (request != requests_.end() && loader_->cancel(request->ticket)) {
        tickets_.remove(request->ticket);
        requests_.erase(request);
    }
}

QPixmap CardPictures::pixmap(const QString& url) const
{
    const QPixmap* cached = memory_.object(url);
    return cached ? *cached : QPixmap();
}

void CardPictures::drop_waiting()
{
    for (std::uint64_t ticket : loader_->drop_waiting())
        requests_.remove(tickets_.take(ticket));
    unavailable_.clear();
}

void CardPictures::deliver(quint64 ticket, const QImage& image)
{
    // A ticket already forgotten gives an empty address, and its late result is dropped.
    const QString url = tickets_.take(ticket);
    if (url.isEmpty())
        return;
    requests_.remove(url);
    if (image.isNull()) {
        unavailable_.insert(url);
        return;
    }
    auto* pixmap = new QPixmap(QPixmap::fromImage(image));
    // Four bytes a pixel: 100 x 100 costs 40000. The cap matters because QCache deletes at once an
    // object that costs more than its maximum.
    const int cost = int(qMin<qint64>(pixmap->width() * qint64(pixmap->height()) * 4, kMemoryBytes));
    memory_.insert(url, pixmap, cost);
    if (wanted_.contains(url))
        emit ready(url);
}
