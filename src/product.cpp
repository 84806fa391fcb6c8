#include "product.h"

#include "config.h"
#include "core/app_rules.h"
#include "core/extraction_set.h"
#include "core/http.h"
#include "core/log.h"
#include "core/path_safety.h"
#include "core/service_client.h"
#include "core/zip_reader.h"
#include "desktop_open.h"
#include "utils.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPixmap>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegion>
#include <QSet>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

using hrd::log;
using hrd::log_line;

namespace {

const char* const kBarStyle =
    "QProgressBar {border : 3px solid #585858; background-color: #585858; border-radius: 15px; margin: 0px 10px 0px "
    "10px;} QProgressBar::chunk {margin-left: 5px; margin-right: 5px; background-color: #707070; border-radius "
    ":15px;}";

QString finished_bar_style()
{
    return QString::fromLatin1(kBarStyle).replace(QStringLiteral("#707070"), QStringLiteral("#387C86"));
}

const char* const kResumeStyle =
    "margin-top: 10; background-color: #387A83; color: #FFFFFF; border-radius: 15px;";

QSet<Product*>& cards_with_runs()
{
    static QSet<Product*> cards;
    return cards;
}

// The newest card of each title: the one whose state is current. Only the GUI
// thread uses it.
QHash<QString, Product*>& newest_cards()
{
    static QHash<QString, Product*> cards;
    return cards;
}

// The neutral picture a card shows until its own arrives (or when it has none).
const QPixmap& placeholder_picture()
{
    static const QPixmap pixmap = [] {
        QPixmap p(PRODUCT_WIDTH, PRODUCT_HEIGHT);
        p.fill(QColor(0x52, 0x52, 0x52));
        return p;
    }();
    return pixmap;
}

QPushButton* make_button(const QString& text, const QSize& size, const char* style, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setFont(scaled_font(12, true));
    button->setFixedSize(size);
    button->setStyleSheet(QString::fromLatin1(style));
    button->setAccessibleName(text);
    return button;
}

QProgressBar* make_bar(const QString& text, QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    bar->setValue(0);
    bar->setFormat(text);
    bar->setAlignment(Qt::AlignCenter);
    bar->setFont(scaled_font(9));
    bar->setStyleSheet(QString::fromLatin1(kBarStyle));
    bar->setAccessibleName(text);
    return bar;
}

}  // namespace

void fixBadZipfile(const QString& zipFile)
{
    hrd::repair_zip_file(zipFile);
}

std::function<bool(const QString&)>& Product::folder_opener()
{
    // Hands the folder to the file manager without waiting for it; a failure
    // shows a message box over the window.
    static std::function<bool(const QString&)> opener = [](const QString& path) {
        return open_with_desktop(QUrl::fromLocalFile(path), QApplication::activeWindow());
    };
    return opener;
}

std::vector<int>& Product::retry_pauses()
{
    static std::vector<int> pauses = hrd::default_retry_pauses_ms();
    return pauses;
}

Product::Product(const QString& image_url_, const QJsonValue& id_, const QString& name, ProductHost* parent_,
                 const QString& product_url_, const QVector<hrd::FileEntry>& files_, const QStringList& versions_,
                 const QStringList& versions_to_add_, bool to_be_updated_)
    : product_name(name),
      image_url(image_url_),
      id(id_),
      product_url(product_url_),
      files(files_),
      versions(versions_),
      versions_to_add(versions_to_add_),
      to_be_updated(to_be_updated_),
      parent(parent_)
{
    log(QStringLiteral("Creating"), product_name);
    newest_cards().insert(product_name, this);
    auto settings = open_settings();
    done = product_done(*settings, product_name);
    save_dir_path = product_path(*settings, product_name);
    done = done && QFileInfo(product_folder(save_dir_path, product_name)).isDir();
    log(QStringLiteral("Is done"), done);

    worker_signals = new WorkerSignals;
    worker_signals->setParent(this);
    update_signals = new UpdateSignals;
    update_signals->setParent(this);
    info_main_signals = new InfoMain;
    info_main_signals->setParent(this);
    connect(update_signals, &UpdateSignals::prog_down, this, &Product::change_down_prog);
    connect(update_signals, &UpdateSignals::prog_extract, this, &Product::change_extract_prog);

    const QDir archives(archives_directory(save_dir_path));
    if (archives.exists()) {
        const QStringList present = archives.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        const QSet<QString> on_disk(present.begin(), present.end());
        bool any = false;
        for (const hrd::FileEntry& f : files)
            any = any || on_disk.contains(f.filename);
        to_be_resumed = !done && any;
    }

    build_widgets();
    load_from_url(image_url);
    show_state_controls();
    check_for_availability();
}

Product::~Product()
{
    if (run_) {
        flags->app_exited = true;
        run_->wait();
    }
    cards_with_runs().remove(this);
    auto newest = newest_cards().find(product_name);
    if (newest != newest_cards().end() && newest.value() == this)
        newest_cards().erase(newest);
}

void Product::load_from_url(const QString& url)
{
    if (!url.isEmpty() && parent)
        parent->request_picture(this, url);
}

void Product::set_picture(const QImage& image)
{
    if (image.isNull())
        return;
    picture->setPixmap(QPixmap::fromImage(image));
}

bool Product::superseded() const
{
    return newest_cards().value(product_name, nullptr) != this;
}

void Product::save_state()
{
    if (superseded()) {
        log(QStringLiteral("Not saving the replaced card of"), product_name);
        return;
    }
    auto settings = open_settings();
    settings->setValue(product_name + QStringLiteral("/done"), done);
    settings->setValue(product_name + QStringLiteral("/versions"), versions);
    settings->setValue(product_name + QStringLiteral("/path"), save_dir_path);
    settings->sync();
}

void Product::build_widgets()
{
    panel = new QWidget(this);
    panel->setFixedSize(PRODUCT_WIDTH, PRODUCT_HEIGHT);
    panel->setStyleSheet(QStringLiteral("color: white;  background-color: #464646;"));
    QPainterPath rounded;
    rounded.addRoundedRect(QRectF(0, 0, PRODUCT_WIDTH, PRODUCT_HEIGHT), 15, 15);
    panel->setMask(QRegion(rounded.toFillPolygon().toPolygon()));

    panel_layout = new QVBoxLayout(panel);
    panel_layout->setSpacing(0);
    panel_layout->setContentsMargins(0, 0, 0, 20);

    picture = new QLabel(panel);
    picture->setPixmap(placeholder_picture());
    picture->setStyleSheet(QStringLiteral("padding: 0 0 0 0;"));
    picture->setAccessibleName(product_name);
    picture->setCursor(Qt::PointingHandCursor);
    picture->installEventFilter(this);
    panel_layout->addWidget(picture, 0, Qt::AlignCenter);

    title = new QLabel(panel);
    title->setTextFormat(Qt::PlainText);
    title->setText(product_name);
    title->setFont(scaled_font(10, true));
    title->setStyleSheet(QStringLiteral("margin-top: 10;"));
    panel_layout->addWidget(title, 0, Qt::AlignCenter);

    resume_button = make_button(QStringLiteral("Resume"), QSize(120, 50), kResumeStyle, panel);
    resume_button->hide();
    connect(resume_button, &QPushButton::clicked, this, [this] { download_product(); });
    panel_layout->addWidget(resume_button, 0, Qt::AlignCenter);

    install_row = new QWidget(panel);
    auto* row = new QHBoxLayout(install_row);
    row->setSpacing(0);
    row->setContentsMargins(10, 10, 10, 10);
    install_row->setFixedHeight(50);
    install_button = make_button(QStringLiteral("Install"), QSize(130, 40),
                                 "background-color: #387A83; color: #FFFFFF; border-radius: 15px; margin-right: 10;",
                                 install_row);
    download_only_button =
        make_button(QStringLiteral("Download only"), QSize(220, 40),
                    "background-color: #387A83; color: #FFFFFF; border-radius: 15px; margin-left: 10;", install_row);
    row->addWidget(install_button);
    row->addWidget(download_only_button);
    connect(install_button, &QPushButton::clicked, this, [this] { download_product(); });
    connect(download_only_button, &QPushButton::clicked, this, [this] { download_product(true); });
    install_row->hide();
    panel_layout->addWidget(install_row, 0, Qt::AlignCenter);

    open_button = make_button(QStringLiteral("Open"), QSize(120, 50), kResumeStyle, panel);
    open_button->hide();
    connect(open_button, &QPushButton::clicked, this, &Product::open_product);
    panel_layout->addWidget(open_button, 0, Qt::AlignCenter);

    update_button = make_button(QStringLiteral("Update"), QSize(120, 50),
                                "margin-top: 10; background-color: #ffbc1f; color: #FFFFFF; border-radius: 15px;", panel);
    update_button->hide();
    connect(update_button, &QPushButton::clicked, this, &Product::update_product);
    panel_layout->addWidget(update_button, 0, Qt::AlignCenter);
}

void Product::show_state_controls()
{
    if (to_be_resumed)
        resume_button->show();
    else if (done && to_be_updated)
        update_button->show();
    else if (done)
        open_button->show();
    else
        install_row->show();
}

bool Product::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == picture && event->type() == QEvent::MouseButtonPress) {
        open_explorer(static_cast<QMouseEvent*>(event));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void Product::check_for_availability()
{
    auto settings = open_settings();
    const QDir archives(archives_directory(setting_save_dir_path(*settings)));
    for (const hrd::FileEntry& f : files) {
        if (QFileInfo(archives.filePath(f.filename)).isFile()) {
            log(QStringLiteral("Downloading of %1 is not needed - Done!").arg(f.filename));
            continue;
        }
        if (f.download_count == QLatin1String("5")) {
            log(QStringLiteral("File %1 has reached 5 downloads.").arg(f.filename));
            if (!done)
                disable_product();
            return;
        }
    }
    log_line(QStringLiteral("Product validated successfully!"));
}

void Product::disable_product()
{
    setEnabled(false);
    setToolTip(QStringLiteral("No more downloads. Contact support."));
    resume_button->hide();
    install_row->hide();
    update_button->hide();
}

void Product::open_product()
{
    open_explorer();
}

void Product::open_explorer(QMouseEvent*)
{
    const QString path = QFileInfo(product_folder(save_dir_path, product_name)).absoluteFilePath();
    if (!QFileInfo::exists(path)) {
        log(QStringLiteral("Directory %1 does not exists.").arg(path));
        return;
    }
    folder_opener()(path);
}

void Product::set_app_exited()
{
    flags->app_exited = true;
    holds_busy_count_ = false;  // the window clears the count itself
}

void Product::set_app_logged_out()
{
    flags->app_logged_out = true;
    holds_busy_count_ = false;
}

// ---- runs -------------------------------------------------------------------

void Product::prepare_run_card(bool with_extract_bar)
{
    install_row->hide();
    resume_button->hide();
    open_button->hide();
    update_button->hide();
    title->hide();
    if (down_prog) {  // bars of an earlier run of this card
        down_prog->deleteLater();
        down_prog = nullptr;
    }
    if (extract_prog) {
        extract_prog->deleteLater();
        extract_prog = nullptr;
    }
    if (!run_layout_) {  // the first run of this card turns the panel into its run layout
        panel_layout->addStretch();
        run_layout_ = true;
    }
    panel_layout->setContentsMargins(0, 0, 0, 12);
    panel_layout->setSpacing(10);
    down_prog = make_bar(QStringLiteral("Downloading 0% done"), panel);
    panel_layout->addWidget(down_prog);
    if (with_extract_bar) {
        extract_prog = make_bar(QStringLiteral("Extracting 0% done"), panel);
        panel_layout->addWidget(extract_prog);
    }
    total_down_size = processed_down_size = 0;
    total_extract_size = processed_extract_size = 0;
    extraction_completed_ = false;
}

void Product::prepare_folders()
{
    auto settings = open_settings();
    const QString content = setting_save_dir_path(*settings);
    QDir().mkpath(archives_directory(content));
    QDir().mkpath(content);
}

QVector<hrd::RunLink> Product::register_rows(const QVector<hrd::FileEntry>& run_files, const QStringList& extract_files)
{
    hrd::ProgressTable& table = parent->progress_table();
    QStringList own_keys;
    for (const hrd::FileEntry& f : run_files) {
        const QString key = hrd::download_key(f.filename);
        table.insert(key, hrd::ProgressRow{f.filename, QString::fromStdString(hrd::http::plus_spaces(f.link.toStdString())),
                                           0, false, QStringLiteral("d")});
        own_keys << key;
    }
    for (const QString& name : extract_files)
        table.insert(hrd::extract_key(name), hrd::ProgressRow{name, QString(), 0, false, QStringLiteral("e")});
    parent->populate_progress();

    // The link list holds this start's own download rows, in table order.
    QVector<hrd::RunLink> links;
    for (const QString& key : table.keys()) {
        const hrd::ProgressRow* row = table.find(key);
        if (row && row->type == QLatin1String("d") && !row->done && own_keys.contains(key))
            links.append(hrd::RunLink{row->name, row->link});
    }
    return links;
}

void Product::download_product(bool only_download)
{
    if (!hrd::service::probe_site(SITE_URL())) {
        emit worker_signals->paused();
        return;
    }
    if (parent->busy_count() > 0) {
        log_line(QStringLiteral("Another product in progress. Please wait."));
        log(QStringLiteral("Products in process:"), parent->busy_count());
        return;
    }
    has_download_failed = false;
    parent->set_busy_count(parent->busy_count() + (only_download ? 1 : 2) * files.size());
    holds_busy_count_ = true;
    log(QStringLiteral("Currently %1 files in progress.").arg(parent->busy_count()));
    prepare_run_card(!only_download);

    log_line(product_name);
    log(QStringLiteral("Product URL:"), product_url);
    for (const hrd::FileEntry& f : files)
        log_line(f.filename);
    prepare_folders();

    QStringList extract_files;
    if (!only_download)
        for (const hrd::FileEntry& f : files)
            if (hrd::is_extracted(f.filename))
                extract_files << f.filename;
    launch(register_rows(files, extract_files), only_download);
}

void Product::update_product()
{
    if (!hrd::service::probe_site(SITE_URL())) {
        emit worker_signals->paused();
        return;
    }
    log(QStringLiteral("Updating product %1.").arg(product_name));
    if (parent->busy_count() > 0) {
        log_line(QStringLiteral("Another product in progress. Please wait for the update."));
        log(QStringLiteral("Products in process:"), parent->busy_count());
        return;
    }
    // Every added version in one run over all their files.
    QVector<hrd::FileEntry> run_files;
    for (const QString& version : versions_to_add) {
        log(QStringLiteral("Updating and adding version: %1").arg(version));
        int count = 0;
        for (const hrd::FileEntry& f : files)
            if (f.product_version_id == version) {
                run_files.append(f);
                ++count;
            }
        parent->set_busy_count(parent->busy_count() + 2 * count);
        log(QStringLiteral("Currently %1 files in progress.").arg(parent->busy_count()));
    }
    holds_busy_count_ = true;
    prepare_run_card(true);
    log_line(product_name);
    for (const hrd::FileEntry& f : run_files)
        log_line(f.filename);
    prepare_folders();

    QStringList names;
    for (const hrd::FileEntry& f : run_files)
        names << f.filename;
    launch(register_rows(run_files, hrd::update_extraction_files(names)), false);
}

void Product::launch(const QVector<hrd::RunLink>& links, bool only_download)
{
    if (run_) {  // the earlier run of this card has ended (the busy count gate let this one start)
        run_->wait();
        run_.reset();
    }
    auto settings = open_settings();
    hrd::RunConfig config;
    config.product_title = product_name;
    config.links = links;
    config.entries = files;
    config.only_download = only_download;
    config.content_dir = [] {
        auto s = open_settings();
        return setting_save_dir_path(*s);
    };
    config.del_archives = [] {
        auto s = open_settings();
        return setting_del_archives(*s);
    };
    config.core_num = setting_core_num(*settings);
    config.processors = QThread::idealThreadCount();
    config.embedded_unar = bundled_program_path(QStringLiteral("./unar"));
    config.report_url = DOWNLOAD_REQUEST_URL().toStdString();
    config.client_auth = std::make_pair(CLIENT_USER().toStdString(), CLIENT_PASSWORD().toStdString());
    config.retry_pauses_ms = retry_pauses();

    // Workers only emit signals or post calls; everything they cause on the
    // card happens here on the GUI thread, in the order they sent it.
    QPointer<Product> self(this);
    // Calls of an earlier run of this card that arrive late are dropped.
    const unsigned number = ++run_number_;
    auto post = [self, number](std::function<void(Product*)> call) {
        QMetaObject::invokeMethod(self.data(), [self, number, call] {
            if (self && self->run_number_ == number)
                call(self.data());
        }, Qt::QueuedConnection);
    };
    WorkerSignals* holder = worker_signals;
    UpdateSignals* bytes = update_signals;
    hrd::RunSink sink;
    sink.progress = [holder](const hrd::ProgressEvent& e) { emit holder->progress(e); };
    sink.finished = [holder](const QString& key) { emit holder->finished(key); };
    sink.paused = [holder] { emit holder->paused(); };
    sink.connection_trouble = [holder](bool trouble) { emit holder->connection_trouble(trouble); };
    sink.prog_down = [bytes](int64_t n) { emit bytes->prog_down(n); };
    sink.prog_extract = [bytes](int64_t n) { emit bytes->prog_extract(n); };
    sink.set_total_down_size = [post](int64_t total) { post([total](Product* p) { p->total_down_size = total; }); };
    sink.reset_download_counters = [post] {
        post([](Product* p) {
            p->has_download_failed = true;
            p->total_down_size = 0;
            p->processed_down_size = 0;
        });
    };
    sink.reported = [post](const QString& name) { post([name](Product* p) { p->on_reported(name); }); };
    sink.downloads_finished = [post] { post([](Product* p) { p->on_downloads_finished(); }); };
    sink.download_only_finished = [post] { post([](Product* p) { p->on_download_only_finished(); }); };
    // The total grows closer to the exact one while archives are checked;
    // the bar is drawn again with each new value.
    sink.set_total_extract_size = [post](int64_t total) {
        post([total](Product* p) {
            p->total_extract_size = total;
            if (p->processed_extract_size > 0)
                p->change_extract_prog(0);
        });
    };
    sink.extraction_finished = [post] { post([](Product* p) { p->on_extraction_finished(); }); };
    sink.failed = [post](const hrd::RunFailure& why) { post([why](Product* p) { p->on_run_failed(why); }); };

    sink.ended = [post] { post([](Product* p) { p->on_worker_finished(); }); };

    run_ = std::make_unique<hrd::InstallRun>(std::move(config), std::move(sink), flags);
    cards_with_runs().insert(this);
    run_->start();
}

void Product::change_down_prog(qint64 progress_amount)
{
    processed_down_size += progress_amount;
    if (total_down_size == 0) {
        log(QStringLiteral("Issue with division by zero for product %1.").arg(product_name));
        return;
    }
    const int value = static_cast<int>(hrd::round_half_even(static_cast<double>(processed_down_size) /
                                                            static_cast<double>(total_down_size) * 100.0));
    if (down_prog) {
        down_prog->setValue(std::min(value, 100));
        down_prog->setFormat(QStringLiteral("Downloading %1% done").arg(value));
    }
}

void Product::change_extract_prog(qint64 progress_amount)
{
    processed_extract_size += progress_amount;
    if (total_extract_size == 0) {
        log(QStringLiteral("Issue with division by zero for product %1.").arg(product_name));
        return;
    }
    // The bytes only move the bar: the product is complete when every
    // extraction task has ended well (on_extraction_finished), never before.
    const double value =
        static_cast<double>(processed_extract_size) / static_cast<double>(total_extract_size) * 100.0;
    if (extract_prog) {
        const long long shown = std::min<long long>(std::max<long long>(hrd::round_half_even(value), 0), 100);
        extract_prog->setValue(static_cast<int>(shown));
        extract_prog->setFormat(QStringLiteral("Extracting %1% done").arg(shown));
    }
}

void Product::complete_extraction()
{
    if (extraction_completed_)
        return;
    extraction_completed_ = true;
    release_busy_count();
    if (extract_prog) {
        extract_prog->setStyleSheet(finished_bar_style());
        extract_prog->hide();
    }
    if (down_prog)
        down_prog->hide();
    title->show();
    open_button->setFixedHeight(40);
    open_button->setStyleSheet(
        QStringLiteral("margin-top: 0; background-color: #387A83; color: #FFFFFF; border-radius: 15px;"));
    open_button->show();
    done = true;
    auto settings = open_settings();
    save_dir_path = setting_save_dir_path(*settings);
    if (to_be_updated) {
        to_be_updated = false;
        emit info_main_signals->updated_product();
    }
    save_state();
}

void Product::on_extraction_finished()
{
    // Every task ended well: the only way a product completes.
    complete_extraction();
}

void Product::on_downloads_finished()
{
    if (down_prog)
        down_prog->setStyleSheet(finished_bar_style());
}

void Product::on_download_only_finished()
{
    release_busy_count();
}

void Product::release_busy_count()
{
    // Only the card whose run raised the count gives it back, once: a call that
    // comes late (after a logout, or after the run already ended) must not
    // clear the count under another card's run.
    if (!holds_busy_count_ || flags->stop_requested())
        return;
    holds_busy_count_ = false;
    log_line(QStringLiteral("Setting products in progress to 0."));
    parent->set_busy_count(0);
}

void Product::on_run_failed(const hrd::RunFailure& why)
{
    Q_UNUSED(why);
    has_download_failed = true;
    if (down_prog)
        down_prog->hide();
    if (extract_prog)
        extract_prog->hide();
    title->show();
    resume_button->show();
    release_busy_count();
    save_state();
}

void Product::on_reported(const QString& filename)
{
    for (hrd::FileEntry& f : files)
        if (f.filename == filename)
            f.download_count = hrd::incremented_count(f.download_count);
}

void Product::on_worker_finished()
{
    if (run_ && run_->finished()) {
        run_->wait();  // the worker is at its end: this join is immediate
        run_.reset();
    }
    cards_with_runs().remove(this);
    emit run_ended();
    if (delete_when_idle_)
        deleteLater();
}

bool Product::run_active() const
{
    return run_ && !run_->finished();
}

void Product::delete_when_idle()
{
    delete_when_idle_ = true;
    if (!run_active())
        deleteLater();
}

void Product::wait_for_all_runs()
{
    const QSet<Product*> cards = cards_with_runs();
    for (Product* card : cards)
        if (card->run_)
            card->run_->wait();
}
