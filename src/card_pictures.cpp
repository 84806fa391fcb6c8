#include "card_pictures.h"

#include "config.h"
#include "core/picture_loader.h"
#include "product.h"

CardPictures::CardPictures(QObject* parent) : QObject(parent)
{
    connect(this, &CardPictures::arrived, this, &CardPictures::deliver, Qt::QueuedConnection);
    hrd::PictureLoader::Options options;
    options.cache_dir = hrd::PictureCache::default_dir();
    options.fit = QSize(PRODUCT_WIDTH, PRODUCT_HEIGHT);
    loader_ = std::make_unique<hrd::PictureLoader>(
        options, [this](const hrd::PictureLoader::Result& result) { emit arrived(result.ticket, result.image); });
}

CardPictures::~CardPictures()
{
    // The workers end before this object, which they signal through, goes.
    loader_.reset();
}

void CardPictures::fetch(Product* card, const QString& url)
{
    if (!card || url.isEmpty())
        return;
    hrd::PictureLoader::Request request;
    request.url = url.toStdString();
    request.api_url = API_URL().toStdString();
    request.client = {CLIENT_USER().toStdString(), CLIENT_PASSWORD().toStdString()};
    waiting_.insert(loader_->fetch(std::move(request)), card);
}

void CardPictures::drop_waiting()
{
    for (std::uint64_t ticket : loader_->drop_waiting())
        waiting_.remove(ticket);
}

void CardPictures::deliver(quint64 ticket, const QImage& image)
{
    const QPointer<Product> card = waiting_.take(ticket);
    if (card && !image.isNull())
        card->set_picture(image);
}
