#include "product.h"

#include "config.h"
#include "core/app_rules.h"
#include "core/extraction_set.h"
#include "core/http.h"
#include "core/log.h"
#include "core/path_safety.h"
#include "core/service_client.h"
#include "core/zip_reader.h"
#include "utils.h"

#include <QApplication>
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
#include <QTimer>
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

const char* const kResumeStyle = "margin-top: 10; background-color: #387A83; color: #FFFFFF; border-radius: 15px;";

// Looks of what the card shows beside its buttons and bars: the reason line
// under the title, the waiting row, the title line above the bars, Cancel and
// the figures line under the bars.
const char* const kStatusStyle = "color: #F2B8A0;";
const char* const kWaitingStyle = "color: #D0D0D0;";
const char* const kRunTitleStyle = "color: #E9E9E9;";
const char* const kCancelStyle = "background-color: #5C5C5C; color: #FFFFFF; border-radius: %1px;";
const char* const kFiguresStyle = "color: #D0D0D0;";
const int kFiguresIntervalMs = 500;

// The clock and the disk as the card's runs see them: the free space through
// the card's measure (tests replace it).
class CardMediator : public hrd::RunMediator {
public:
    explicit CardMediator(hrd::FreeSpaceFunction measure) : measure_(std::move(measure)) {}
    std::optional<int64_t> free_space(const QString& folder) const override
    {
        return measure_ ? measure_(folder) : hrd::free_space_of(folder);
    }

private:
    hrd::FreeSpaceFunction measure_;
};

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

// The bar's text, also its accessible name, so that assistive tools read the
// value as it changes.
void set_bar_text(QProgressBar* bar, const QString& text)
{
    bar->setFormat(text);
    if (bar->accessibleName() != text)
        bar->setAccessibleName(text);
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

std::shared_ptr<hrd::ReportSender>& Product::report_sender()
{
    static std::shared_ptr<hrd::ReportSender> sender = std::make_shared<hrd::ReportSender>();
    return sender;
}

Product::Product(const QString& image_url_, const QJsonValue& id_, const QString& name, ProductHost* parent_,
                 const QString& product_url_, const QVector<hrd::FileEntry>& files_, const QStringList& versions_,
                 const QStringList& versions_to_add_, bool to_be_updated_, const QStringList& stored_versions)
    : product_name(name), image_url(image_url_), id(id_), product_url(product_url_), files(files_), versions(versions_),
      versions_to_add(versions_to_add_), to_be_updated(to_be_updated_), parent(parent_),
      installed_versions_(stored_versions)
{
    log(QStringLiteral("Creating"), product_name);
    newest_cards().insert(product_name, this);
    mailbox_->card = this;
    name_problem_ = hrd::folder_name_problem(product_name, hrd::current_platform());
    if (!name_problem_.isEmpty())
        log(product_name, name_problem_);
    auto settings = open_settings();
    done = product_done(*settings, product_name);
    save_dir_path = product_path(*settings, product_name);
    done = done && name_problem_.isEmpty() && QFileInfo(product_folder(save_dir_path, product_name)).isDir();
    log(QStringLiteral("Is done"), done);

    worker_signals = new WorkerSignals;
    worker_signals->setParent(this);
    update_signals = new UpdateSignals;
    update_signals->setParent(this);
    info_main_signals = new InfoMain;
    info_main_signals->setParent(this);
    connect(update_signals, &UpdateSignals::prog_down, this, &Product::change_down_prog);
    connect(update_signals, &UpdateSignals::prog_extract, this, &Product::change_extract_prog);
    connect(worker_signals, &WorkerSignals::row_bytes, this, &Product::on_row_bytes);
    figures_timer_ = new QTimer(this);
    figures_timer_->setInterval(kFiguresIntervalMs);
    connect(figures_timer_, &QTimer::timeout, this, &Product::refresh_figures);

    const QDir archives(archives_directory(save_dir_path));
    if (archives.exists()) {
        const QStringList present = archives.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot);
        const QSet<QString> on_disk(present.begin(), present.end());
        bool any = false;
        for (const hrd::FileEntry& f : files)
            any = any || on_disk.contains(f.filename);
        to_be_resumed = !done && any && name_problem_.isEmpty();
    }

    build_widgets();
    load_from_url(image_url);
    show_state_controls();
    check_for_availability();
}

Product::~Product()
{
    {
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        mailbox_->card = nullptr;
    }
    if (waiting_ && parent)
        parent->unqueue_run(this);
    if (run_) {
        flags->app_exited = true;
        if (run_flags_)
            run_flags_->app_exited = true;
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
    fit_picture();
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
    if (!name_problem_.isEmpty())
        return;  // never installed here; its title may not even be a settings group
    auto settings = open_settings();
    settings->setValue(product_name + QStringLiteral("/done"), done);
    // An update not installed yet keeps the versions that are, so that the
    // next session offers it again.
    settings->setValue(product_name + QStringLiteral("/versions"),
                       done && to_be_updated ? installed_versions_ : versions);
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
    picture->setAlignment(Qt::AlignCenter);
    picture->installEventFilter(this);
    panel_layout->addWidget(picture, 0, Qt::AlignCenter);

    title = new QLabel(panel);
    title->setTextFormat(Qt::PlainText);
    title->setText(product_name);
    title->setFont(scaled_font(10, true));
    title->setStyleSheet(QStringLiteral("margin-top: 10;"));
    panel_layout->addWidget(title, 0, Qt::AlignCenter);

    // Why the last run stopped, or why the card is disabled.
    status_line = new QLabel(panel);
    status_line->setTextFormat(Qt::PlainText);
    status_line->setWordWrap(true);
    status_line->setAlignment(Qt::AlignCenter);
    status_line->setFont(scaled_font(9, true));
    status_line->setStyleSheet(QString::fromLatin1(kStatusStyle));
    status_line->setContentsMargins(10, 2, 10, 0);
    status_line->hide();
    panel_layout->addWidget(status_line);

    resume_button = make_button(QStringLiteral("Resume"), QSize(120, 50), kResumeStyle, panel);
    resume_button->hide();
    connect(resume_button, &QPushButton::clicked, this, &Product::resume);
    panel_layout->addWidget(resume_button, 0, Qt::AlignCenter);

    install_row = new QWidget(panel);
    auto* row = new QHBoxLayout(install_row);
    row->setSpacing(0);
    row->setContentsMargins(10, 10, 10, 10);
    install_row->setFixedHeight(50);
    install_button =
        make_button(QStringLiteral("Install"), QSize(130, 40),
                    "background-color: #387A83; color: #FFFFFF; border-radius: 15px; margin-right: 10;", install_row);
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

    update_button =
        make_button(QStringLiteral("Update"), QSize(120, 50),
                    "margin-top: 10; background-color: #ffbc1f; color: #FFFFFF; border-radius: 15px;", panel);
    update_button->hide();
    connect(update_button, &QPushButton::clicked, this, &Product::update_product);
    panel_layout->addWidget(update_button, 0, Qt::AlignCenter);

    // A run waiting for the busy one: "Waiting" and Cancel.
    waiting_row = new QWidget(panel);
    auto* waiting = new QHBoxLayout(waiting_row);
    waiting->setSpacing(0);
    waiting->setContentsMargins(10, 10, 10, 10);
    waiting_row->setFixedHeight(50);
    waiting_label = new QLabel(QStringLiteral("Waiting"), waiting_row);
    waiting_label->setFont(scaled_font(12, true));
    waiting_label->setStyleSheet(QString::fromLatin1(kWaitingStyle));
    waiting_label->setAlignment(Qt::AlignCenter);
    waiting->addWidget(waiting_label, 1);
    waiting_row->hide();
    panel_layout->addWidget(waiting_row, 0, Qt::AlignCenter);

    // During a run: the title in a small line above the bars, with Cancel.
    run_title_row = new QWidget(panel);
    auto* run_row = new QHBoxLayout(run_title_row);
    run_row->setSpacing(8);
    run_row->setContentsMargins(14, 0, 14, 0);
    run_title = new QLabel(run_title_row);
    run_title->setTextFormat(Qt::PlainText);
    run_title->setFont(scaled_font(9, true));
    run_title->setStyleSheet(QString::fromLatin1(kRunTitleStyle));
    run_row->addWidget(run_title, 1);
    run_title_row->hide();
    panel_layout->addWidget(run_title_row);

    cancel_button = new QPushButton(QStringLiteral("Cancel"), panel);
    cancel_button->setCursor(Qt::PointingHandCursor);
    connect(cancel_button, &QPushButton::clicked, this, &Product::cancel_run);
    cancel_button->hide();

    // Under the bars: sizes, speed and time left.
    figures = new QLabel(panel);
    figures->setTextFormat(Qt::PlainText);
    figures->setAlignment(Qt::AlignCenter);
    figures->setFont(scaled_font(8));
    figures->setStyleSheet(QString::fromLatin1(kFiguresStyle));
    figures->setContentsMargins(4, 0, 4, 0);
    figures->hide();
    panel_layout->addWidget(figures);

    name_controls();
}

void Product::name_controls()
{
    // Assistive tools hear which product a button acts on; the buttons still
    // read "Install", "Open", ...
    const QList<QPushButton*> buttons{install_button, download_only_button, resume_button,
                                      open_button,    update_button,        cancel_button};
    for (QPushButton* button : buttons)
        button->setAccessibleName(button->text() + QLatin1Char(' ') + product_name);
}

void Product::place_cancel_button(bool running)
{
    // One Cancel button, on the title line above the bars during a run and in
    // the waiting row while the card waits.
    auto* waiting = static_cast<QHBoxLayout*>(waiting_row->layout());
    auto* run_row = static_cast<QHBoxLayout*>(run_title_row->layout());
    waiting->removeWidget(cancel_button);
    run_row->removeWidget(cancel_button);
    if (running) {
        cancel_button->setParent(run_title_row);
        cancel_button->setFont(scaled_font(9, true));
        cancel_button->setFixedSize(80, 26);
        cancel_button->setStyleSheet(QString::fromLatin1(kCancelStyle).arg(10));
        run_row->addWidget(cancel_button, 0, Qt::AlignRight | Qt::AlignVCenter);
    } else {
        cancel_button->setParent(waiting_row);
        cancel_button->setFont(scaled_font(12, true));
        cancel_button->setFixedSize(130, 40);
        cancel_button->setStyleSheet(QString::fromLatin1(kCancelStyle).arg(15) + QStringLiteral(" margin-left: 10;"));
        waiting->addWidget(cancel_button);
    }
    cancel_button->show();
}

void Product::set_status_line(const QString& text)
{
    status_line->setText(text);
    status_line->setVisible(!text.isEmpty());
    // The card's description for assistive tools is the same line.
    describe_card(text);
    fit_picture();
}

QString Product::status_text() const
{
    return status_line->isHidden() ? QString() : status_line->text();
}

QString Product::figures_text() const
{
    return figures->isHidden() ? QString() : figures->accessibleName();
}

void Product::describe_card(const QString& text)
{
    // The card and its panel (what holds the title and the buttons).
    setAccessibleDescription(text);
    panel->setAccessibleDescription(text);
}

void Product::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (fit_pending_)
        fit_picture();
}

void Product::fit_picture()
{
    // A card out of sight is fitted when it shows, in its final place and
    // looks (measuring it now would take its looks twice).
    if (!isVisible()) {
        fit_pending_ = true;
        return;
    }
    fit_pending_ = false;
    // The picture gives up height (cropped evenly at top and bottom) to the
    // lines a state adds, so that the card keeps its size.
    const QPixmap pixmap = picture->pixmap(Qt::ReturnByValue);
    const int natural = pixmap.isNull() ? PRODUCT_HEIGHT : qRound(pixmap.height() / pixmap.devicePixelRatio());
    const QMargins margins = panel_layout->contentsMargins();
    const int width = PRODUCT_WIDTH - margins.left() - margins.right();
    int others = margins.top() + margins.bottom();
    int shown = 0;
    for (int i = 0; i < panel_layout->count(); ++i) {
        QLayoutItem* item = panel_layout->itemAt(i);
        if (item->widget() == picture) {
            ++shown;
            continue;
        }
        // Widgets hidden on purpose and the stretch take no room of their own;
        // a widget just added is counted although the layout shows it later.
        QWidget* widget = item->widget();
        if (!widget || (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide)))
            continue;
        widget->ensurePolished();  // sizes with the style sheet's borders and fonts
        ++shown;
        // Asked of the widget: the layout item tells nothing of a widget it has not shown yet.
        const int hint = widget->sizeHint().expandedTo(widget->minimumSizeHint()).height();
        const int wanted = widget->hasHeightForWidth() ? widget->heightForWidth(width) : hint;
        others += std::min(std::max(wanted, widget->minimumHeight()), widget->maximumHeight());
    }
    others += panel_layout->spacing() * std::max(shown - 1, 0);
    picture->setFixedHeight(std::max(std::min(natural, PRODUCT_HEIGHT - others), 60));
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
    fit_picture();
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
    if (!name_problem_.isEmpty()) {
        // Nothing can be installed under this title here; the card says why.
        disable_product(name_problem_);
        return;
    }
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

void Product::disable_product(const QString& reason)
{
    setEnabled(false);
    setToolTip(reason);
    resume_button->hide();
    install_row->hide();
    update_button->hide();
    // Read by everyone, not only by a mouse over the card.
    set_status_line(reason);
}

void Product::open_product()
{
    open_explorer();
}

void Product::open_explorer(QMouseEvent*)
{
    if (!name_problem_.isEmpty())
        return;
    const QString path = QFileInfo(product_folder(save_dir_path, product_name)).absoluteFilePath();
    if (!QFileInfo::exists(path)) {
        log(QStringLiteral("Directory %1 does not exists.").arg(path));
        return;
    }
    parent->services().open_folder(path);
}

void Product::set_app_exited()
{
    flags->app_exited = true;
    if (run_flags_)
        run_flags_->app_exited = true;
    holds_busy_count_ = false;  // the window clears the count itself
}

void Product::set_app_logged_out()
{
    flags->app_logged_out = true;
    if (run_flags_)
        run_flags_->app_logged_out = true;
    holds_busy_count_ = false;
}

// ---- runs -------------------------------------------------------------------

void Product::prepare_run_card(bool with_extract_bar)
{
    hold_focus();
    install_row->hide();
    resume_button->hide();
    open_button->hide();
    update_button->hide();
    title->hide();
    waiting_row->hide();
    set_status_line(QString());  // the reason of an earlier run goes
    if (down_prog) {             // bars of an earlier run of this card
        down_prog->deleteLater();
        down_prog = nullptr;
    }
    if (extract_prog) {
        extract_prog->deleteLater();
        extract_prog = nullptr;
    }
    if (!run_layout_) {  // the first run of this card turns the panel into its run layout
        panel_layout->insertStretch(panel_layout->indexOf(run_title_row));
        run_layout_ = true;
    }
    panel_layout->setContentsMargins(0, 0, 0, 12);
    panel_layout->setSpacing(10);
    // The title stays readable in a small line above the bars, beside Cancel.
    run_title->setText(run_title->fontMetrics().elidedText(product_name, Qt::ElideRight, PRODUCT_WIDTH - 130));
    run_title->setToolTip(product_name);
    place_cancel_button(true);
    run_title_row->show();
    down_prog = make_bar(QStringLiteral("Downloading 0% done"), panel);
    panel_layout->insertWidget(panel_layout->indexOf(figures), down_prog);
    if (with_extract_bar) {
        extract_prog = make_bar(QStringLiteral("Extracting 0% done"), panel);
        panel_layout->insertWidget(panel_layout->indexOf(figures), extract_prog);
    }
    figures->raise();  // read after the bars, as it is shown
    total_down_size = processed_down_size = 0;
    total_extract_size = processed_extract_size = 0;
    extraction_completed_ = false;
    cancelled_ = false;
    downloads_done_ = false;
    down_meter_.reset();
    figures->clear();
    figures->setAccessibleName(QString());
    figures->setToolTip(QString());
    figures->show();
    figures_timer_->start();
    fit_picture();
    pass_focus(cancel_button);
}

// Hiding the control that has the keyboard focus hands the focus to the next
// one in the window, a button of another card, and the catalogue scrolls to
// show it: the grid jumps away from the card just pressed. So while a card
// changes its controls, the card itself holds the focus, and gives it to the
// control that takes the pressed one's place.
void Product::hold_focus()
{
    QWidget* focused = QApplication::focusWidget();
    if (focused && focused != this && isAncestorOf(focused))
        setFocus(Qt::OtherFocusReason);
}

void Product::pass_focus(QWidget* to)
{
    if (!hasFocus() || !to || to->isHidden())
        return;
    if (to->focusPolicy() == Qt::NoFocus) {  // a row of buttons: its first one
        for (QPushButton* button : to->findChildren<QPushButton*>())
            if (!button->isHidden()) {
                button->setFocus(Qt::OtherFocusReason);
                return;
            }
        return;
    }
    to->setFocus(Qt::OtherFocusReason);
}

void Product::end_run_looks()
{
    hold_focus();
    // The run's own lines go; the bars stay as each outcome leaves them.
    figures_timer_->stop();
    run_title_row->hide();
    cancel_button->hide();
}

void Product::show_stopped_card()
{
    end_run_looks();
    figures->hide();
    if (down_prog)
        down_prog->hide();
    if (extract_prog)
        extract_prog->hide();
    title->show();
    resume_button->show();
    fit_picture();
    pass_focus(resume_button);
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
    QStringList keys;
    for (const hrd::FileEntry& f : run_files)
        own_keys << hrd::download_key(f.filename);
    keys = own_keys;
    for (const QString& name : extract_files)
        keys << hrd::extract_key(name);
    const int run = parent->begin_run(this, keys);
    for (const hrd::FileEntry& f : run_files) {
        hrd::ProgressRow row;
        row.name = f.filename;
        row.link = QString::fromStdString(hrd::http::plus_spaces(f.link.toStdString()));
        row.type = QStringLiteral("d");
        row.product = product_name;
        row.run = run;
        table.insert(hrd::download_key(f.filename), row);
    }
    for (const QString& name : extract_files) {
        hrd::ProgressRow row;
        row.name = name;
        row.type = QStringLiteral("e");
        row.product = product_name;
        row.run = run;
        table.insert(hrd::extract_key(name), row);
    }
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
    start_run(only_download ? RunKind::DownloadOnly : RunKind::Install);
}

void Product::update_product()
{
    start_run(RunKind::Update);
}

void Product::resume()
{
    // A stopped update goes on as the update it was: an install run would
    // fetch and unpack the whole product again.
    start_run(last_kind_ == RunKind::Update ? RunKind::Update : RunKind::Install);
}

Product::Start Product::start_run(RunKind kind, bool probe)
{
    if (!name_problem_.isEmpty())
        return Start::Refused;
    if (probe && !parent->services().probe_site()) {
        emit worker_signals->paused();
        return Start::NoConnection;
    }
    if (kind == RunKind::Update)
        log(QStringLiteral("Updating product %1.").arg(product_name));
    if (parent->busy_count() > 0) {
        log_line(kind == RunKind::Update ? QStringLiteral("Another product in progress. Please wait for the update.")
                                         : QStringLiteral("Another product in progress. Please wait."));
        log(QStringLiteral("Products in process:"), parent->busy_count());
        // The card waits its turn; a card already running or waiting does not
        // wait a second time.
        if (waiting_ || run_active() || !parent->queue_run(this))
            return Start::Refused;
        enter_waiting(kind);
        return Start::Queued;
    }
    last_kind_ = kind;
    if (kind == RunKind::Update)
        start_update();
    else
        start_install(kind == RunKind::DownloadOnly);
    return Start::Started;
}

void Product::enter_waiting(RunKind kind)
{
    waiting_ = true;
    queued_kind_ = kind;
    controls_before_waiting_.clear();
    status_before_waiting_ = status_text();
    for (QWidget* control : std::initializer_list<QWidget*>{install_row, resume_button, open_button, update_button})
        if (!control->isHidden())
            controls_before_waiting_ << control;
    hold_focus();
    install_row->hide();
    resume_button->hide();
    open_button->hide();
    update_button->hide();
    title->show();
    set_status_line(QString());
    place_cancel_button(false);
    waiting_row->show();
    describe_card(QStringLiteral("Waiting"));
    log(QStringLiteral("Waiting:"), product_name);
    fit_picture();
    pass_focus(cancel_button);
}

void Product::restore_controls()
{
    waiting_ = false;
    hold_focus();
    waiting_row->hide();
    cancel_button->hide();
    for (QWidget* control : controls_before_waiting_)
        control->show();
    if (!controls_before_waiting_.isEmpty())
        pass_focus(controls_before_waiting_.first());
    controls_before_waiting_.clear();
    set_status_line(status_before_waiting_);
    status_before_waiting_.clear();
}

bool Product::start_queued_run()
{
    if (!waiting_)
        return true;  // nothing to start: the queue goes on
    if (!parent->services().probe_site()) {
        emit worker_signals->paused();
        return false;
    }
    restore_controls();
    start_run(queued_kind_, false);
    return true;
}

void Product::leave_queue()
{
    if (waiting_)
        restore_controls();
}

void Product::cancel_run()
{
    if (waiting_) {
        log(QStringLiteral("No longer waiting:"), product_name);
        parent->unqueue_run(this);
        restore_controls();
        return;
    }
    if (!run_active() || !run_flags_ || cancelled_)
        return;
    log(QStringLiteral("Cancelling the run of"), product_name);
    // Like a logout for this run alone: the workers stop at their next check,
    // what is on disk stays, and Resume takes it up again. The busy count is
    // given back once the workers have ended, so that the next run does not
    // start beside them.
    run_flags_->cancelled = true;
    cancelled_ = true;
    has_download_failed = true;
    show_stopped_card();
    save_state();
    emit run_concluded(this, RunOutcome::Cancelled, QStringLiteral("Cancelled"), QString());
}

void Product::start_install(bool only_download)
{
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

void Product::start_update()
{
    // Every added version in one run over all their files.
    QVector<hrd::FileEntry> run_files;
    for (const QString& version : versions_to_add)
        for (const hrd::FileEntry& f : files)
            if (f.product_version_id == version)
                run_files.append(f);
    if (run_files.isEmpty()) {
        // Only withdrawn versions, or added ones without files: nothing to
        // fetch, and no run that would hold (or clear) the busy count.
        log(QStringLiteral("Nothing to add for the update of"), product_name);
        finish_update();
        show_installed_card();
        return;
    }
    run_files.clear();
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
    config.retry_pauses_ms = parent->services().retry_pauses_ms;
    config.mediator = std::make_shared<CardMediator>(parent->services().free_space);
    config.reports = report_sender();

    // Workers hand every event to this one callback, which posts it to the
    // card: everything a run causes happens in on_run_event on the GUI
    // thread, in the order the workers sent it. Events of an earlier run of
    // this card that arrive late are dropped, except a download report's
    // (it counts whatever run sent it). The mailbox lets reports sent after
    // the run (from the program's report sender) find the card only while
    // it exists.
    const unsigned number = ++run_number_;
    run_only_download_ = only_download;
    hrd::RunEventSink sink = [box = mailbox_, number](const hrd::RunEvent& event) {
        std::lock_guard<std::mutex> lock(box->mutex);
        Product* card = box->card;
        if (!card)
            return;
        QMetaObject::invokeMethod(
            card,
            [card, number, event] {
                if (card->run_number_ == number || std::holds_alternative<hrd::run_events::Reported>(event))
                    card->on_run_event(event);
            },
            Qt::QueuedConnection);
    };

    // Flags of this run alone (Cancel); a logout or close that already came
    // reaches it too.
    run_flags_ = std::make_shared<hrd::StopFlags>();
    run_flags_->app_exited = flags->app_exited.load();
    run_flags_->app_logged_out = flags->app_logged_out.load();
    run_ = std::make_unique<hrd::InstallRun>(std::move(config), std::move(sink), run_flags_);
    cards_with_runs().insert(this);
    run_->start();
}

namespace {

// Calls the lambda among `Handlers` that takes the event's alternative.
template <class... Handlers>
struct Dispatch : Handlers... {
    using Handlers::operator()...;
};
template <class... Handlers>
Dispatch(Handlers...) -> Dispatch<Handlers...>;

}  // namespace

void Product::on_run_event(const hrd::RunEvent& event)
{
    using namespace hrd::run_events;
    std::visit(Dispatch{
                   [this](const RowProgress& e) { emit worker_signals->progress(e.event); },
                   [this](const RowBytes& e) { emit worker_signals->row_bytes(e.key, e.done, e.total); },
                   [this](const RowFinished& e) { emit worker_signals->finished(e.key); },
                   [this](const Bytes& e) {
                       if (e.stage == hrd::RunStage::Download)
                           emit update_signals->prog_down(e.amount);
                       else
                           emit update_signals->prog_extract(e.amount);
                   },
                   [this](const Totals& e) { on_total(e.stage, e.total); },
                   [this](const Trouble& e) {
                       last_trouble_ = e;
                       emit worker_signals->connection_trouble(e.on);
                   },
                   [this](const Reported& e) { on_reported(e.filename); },
                   [this](const Failure&) { on_download_failed(); },
                   [this](const Phase& e) { on_phase(e.phase, e.failure); },
               },
               event);
}

void Product::on_total(hrd::RunStage stage, qint64 total)
{
    if (stage == hrd::RunStage::Download) {
        total_down_size = total;
        return;
    }
    // The unpacked total grows closer to the exact one while archives are
    // checked; the bar is drawn again with each new value.
    total_extract_size = total;
    if (processed_extract_size > 0)
        change_extract_prog(0);
}

void Product::on_download_failed()
{
    // The download counters start again (a later run sets a new total).
    has_download_failed = true;
    total_down_size = 0;
    processed_down_size = 0;
}

void Product::on_phase(hrd::RunPhase phase, const hrd::RunFailure& failure)
{
    switch (phase) {
    case hrd::RunPhase::Probing:
    case hrd::RunPhase::CheckingSpace:
    case hrd::RunPhase::Transferring:
        return;
    case hrd::RunPhase::Unpacking:
        on_downloads_finished();
        return;
    case hrd::RunPhase::Succeeded:
        if (!downloads_done_)
            on_downloads_finished();
        if (run_only_download_)
            on_download_only_finished();
        else
            on_extraction_finished();
        break;
    case hrd::RunPhase::Failed:
        // The connection is gone for good: the progress page clears and the banner shows.
        if (failure.kind == hrd::RunFailure::Kind::LostConnection)
            emit worker_signals->paused();
        on_run_failed(failure);
        break;
    case hrd::RunPhase::Stopped:
        break;
    }
    on_worker_finished();
}

void Product::on_row_bytes(const QString& key, qint64 row_done, qint64 row_total)
{
    Q_UNUSED(row_total);
    // The card's speed is that of its download rows together.
    if (key.startsWith(QLatin1String("download-")))
        down_meter_.report(key, row_done, parent->services().clock());
}

void Product::refresh_figures()
{
    if (!down_prog || figures->isHidden())
        return;
    QString text;
    if (!downloads_done_) {
        // Nothing to tell before the sizes are known.
        if (total_down_size > 0)
            text = hrd::download_figures(processed_down_size, total_down_size,
                                         down_meter_.speed(parent->services().clock()));
    } else if (extract_prog) {
        if (total_extract_size > 0)
            text = hrd::unpack_figures(processed_extract_size, total_extract_size);
    } else {
        text = hrd::unpack_figures(processed_down_size, total_down_size);
    }
    // The whole line for assistive tools and the tooltip; on the card as much
    // as its width holds.
    const QString shown =
        figures->fontMetrics().elidedText(text, Qt::ElideRight, PRODUCT_WIDTH - figures->contentsMargins().left() * 2);
    if (figures->text() != shown)
        figures->setText(shown);
    if (figures->accessibleName() != text) {
        figures->setAccessibleName(text);
        figures->setToolTip(text);
    }
    // The bar that moves carries the figures for assistive tools.
    QProgressBar* bar = downloads_done_ && extract_prog ? extract_prog : down_prog;
    if (bar->accessibleDescription() != text)
        bar->setAccessibleDescription(text);
}

void Product::change_down_prog(qint64 progress_amount)
{
    processed_down_size += progress_amount;
    if (total_down_size == 0) {
        log(QStringLiteral("Issue with division by zero for product %1.").arg(product_name));
        return;
    }
    const int value = static_cast<int>(
        hrd::round_half_even(static_cast<double>(processed_down_size) / static_cast<double>(total_down_size) * 100.0));
    if (down_prog) {
        const bool moved = down_prog->value() != std::min(value, 100);
        down_prog->setValue(std::min(value, 100));
        set_bar_text(down_prog, QStringLiteral("Downloading %1% done").arg(value));
        if (moved)
            refresh_figures();  // the sizes under the bar never lag behind it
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
    const double value = static_cast<double>(processed_extract_size) / static_cast<double>(total_extract_size) * 100.0;
    if (extract_prog) {
        const long long shown = std::min<long long>(std::max<long long>(hrd::round_half_even(value), 0), 100);
        const bool moved = extract_prog->value() != static_cast<int>(shown);
        extract_prog->setValue(static_cast<int>(shown));
        set_bar_text(extract_prog, QStringLiteral("Extracting %1% done").arg(shown));
        if (moved)
            refresh_figures();
    }
}

void Product::complete_extraction()
{
    if (extraction_completed_)
        return;
    extraction_completed_ = true;
    release_busy_count();
    show_installed_card();
    done = true;
    auto settings = open_settings();
    save_dir_path = setting_save_dir_path(*settings);
    finish_update();
    emit run_concluded(this, RunOutcome::Installed, QString(), QString());
}

void Product::show_installed_card()
{
    end_run_looks();
    update_button->hide();
    figures->hide();
    if (extract_prog) {
        extract_prog->setStyleSheet(finished_bar_style());
        extract_prog->hide();
    }
    if (down_prog)
        down_prog->hide();
    // A cancel that came as the last task ended is overtaken: it is installed.
    resume_button->hide();
    set_status_line(QString());
    title->show();
    open_button->setFixedHeight(40);
    open_button->setStyleSheet(
        QStringLiteral("margin-top: 0; background-color: #387A83; color: #FFFFFF; border-radius: 15px;"));
    open_button->show();
    fit_picture();
    pass_focus(open_button);
}

void Product::finish_update()
{
    // What is installed is now the current list of versions.
    installed_versions_ = versions;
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
    downloads_done_ = true;
    refresh_figures();
}

void Product::on_download_only_finished()
{
    release_busy_count();
    // The full bar stays; the figures line says what is on disk.
    end_run_looks();
    refresh_figures();
    fit_picture();
    emit run_concluded(this, RunOutcome::Downloaded, QString(), QString());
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
    if (cancelled_)
        return;  // the card already offers Resume
    has_download_failed = true;
    show_stopped_card();
    // One line under the title says why; it goes when a new run starts.
    const QString line = hrd::stopped_line(why);
    set_status_line(line);
    release_busy_count();
    save_state();
    emit run_concluded(this, RunOutcome::Stopped, line, why.key);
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
    if (cancelled_) {
        // The cancelled run's workers have ended: the next run may start.
        cancelled_ = false;
        release_busy_count();
    }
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
    // Reports still on their way are given up: closing waits for none.
    report_sender()->close();
}
