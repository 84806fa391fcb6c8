#include "product.h"

#include "config.h"
#include "core/app_rules.h"
#include "core/extraction_set.h"
#include "core/http.h"
#include "core/log.h"
#include "core/path_safety.h"
#include "core/service_client.h"
#include "core/session_request.h"
#include "core/zip_reader.h"
#include "library_actions.h"
#include "run_settings.h"
#include "utils.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <cmath>

using hrd::CardState;
using hrd::log;
using hrd::log_line;
using hrd::StopCause;

namespace {

const int kFiguresIntervalMs = 500;

// The clock and the disk as the product's runs see them: the free space
// through the window's services (tests give their own).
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

// A line per file, written at once (a product may have thousands).
void log_file_names(const QVector<hrd::FileEntry>& files)
{
    QStringList names;
    names.reserve(files.size());
    for (const hrd::FileEntry& f : files)
        names << f.filename;
    hrd::log_lines(names);
}

QSet<Product*>& cards_with_runs()
{
    static QSet<Product*> cards;
    return cards;
}

// The newest product of each title: the one whose state is current. Only the
// GUI thread uses it.
QHash<QString, Product*>& newest_cards()
{
    static QHash<QString, Product*> cards;
    return cards;
}

}  // namespace

void fixBadZipfile(const QString& zipFile)
{
    hrd::repair_zip_file(zipFile);
}

ArchivesOnDisk ArchivesOnDisk::list(const QString& folder)
{
    ArchivesOnDisk listing;
    listing.folder = folder;
    const QDir dir(folder);
    if (!dir.exists())
        return listing;
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        listing.names.insert(info.fileName());
        if (info.isFile())
            listing.files.insert(info.fileName());
    }
    return listing;
}

std::shared_ptr<hrd::ReportSender>& Product::report_sender()
{
    static std::shared_ptr<hrd::ReportSender> sender = std::make_shared<hrd::ReportSender>();
    return sender;
}

Product::Product(const QString& image_url_, const QJsonValue& id_, const QString& name, ProductHost* parent_,
                 const QString& product_url_, const QVector<hrd::FileEntry>& files_, const QStringList& versions_,
                 const QStringList& versions_to_add_, bool to_be_updated_, const QStringList& stored_versions,
                 QSettings* settings, const ArchivesOnDisk* archives)
    : product_name(name), image_url(image_url_), id(id_), product_url(product_url_), files(files_), versions(versions_),
      versions_to_add(versions_to_add_), to_be_updated(to_be_updated_), parent(parent_),
      installed_versions_(stored_versions)
{
    log(QStringLiteral("Creating"), product_name);
    newest_cards().insert(product_name, this);
    mailbox_->card = this;

    std::unique_ptr<QSettings> own;
    if (!settings) {
        own = open_settings();
        settings = own.get();
    }
    read_disk(*settings, archives);
    // The quota counts files in the archives folder of the content directory now chosen.
    const QString folder = archives_directory(setting_save_dir_path(*settings));
    if (archives && archives->folder == folder)
        check_quota(*archives);
    else
        check_quota(ArchivesOnDisk::list(folder));
    update_state();
}

void Product::make_run_signals()
{
    if (worker_signals_)
        return;
    worker_signals_ = new WorkerSignals;
    worker_signals_->setParent(this);
    update_signals_ = new UpdateSignals;
    update_signals_->setParent(this);
    info_main_signals_ = new InfoMain;
    info_main_signals_->setParent(this);
    connect(update_signals_, &UpdateSignals::prog_down, this, &Product::change_down_prog);
    connect(update_signals_, &UpdateSignals::prog_extract, this, &Product::change_extract_prog);
    connect(worker_signals_, &WorkerSignals::row_bytes, this, &Product::on_row_bytes);
    if (parent)
        parent->connect_run_signals(this);
}

WorkerSignals* Product::worker_signals()
{
    make_run_signals();
    return worker_signals_;
}

UpdateSignals* Product::update_signals()
{
    make_run_signals();
    return update_signals_;
}

InfoMain* Product::info_main_signals()
{
    make_run_signals();
    return info_main_signals_;
}

void Product::read_disk(QSettings& settings, const ArchivesOnDisk* archives)
{
    name_problem_ = hrd::folder_name_problem(product_name, hrd::current_platform());
    if (!name_problem_.isEmpty())
        log(product_name, name_problem_);
    stored_state_ = read_product_state(settings, product_name);
    done = stored_state_.done;
    save_dir_path = stored_state_.path;
    done = done && name_problem_.isEmpty() && QFileInfo(product_folder(save_dir_path, product_name)).isDir();
    log(QStringLiteral("Is done"), done);

    // Archives of the product in the folder it was installed into.
    const QString folder = archives_directory(save_dir_path);
    ArchivesOnDisk own;
    if (!archives || archives->folder != folder) {
        own = ArchivesOnDisk::list(folder);
        archives = &own;
    }
    bool any = false;
    for (const hrd::FileEntry& f : files)
        any = any || archives->names.contains(f.filename);
    to_be_resumed = !done && any && name_problem_.isEmpty();
    if (to_be_resumed)
        stop_cause_ = StopCause::FoundOnDisk;
}

Product::~Product()
{
    {
        std::lock_guard<std::mutex> lock(mailbox_->mutex);
        mailbox_->card = nullptr;
    }
    if (waiting_ && parent)
        parent->unqueue_run(this);
    if (probe_abandoned_)
        *probe_abandoned_ = true;
    join_probe();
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

bool Product::superseded() const
{
    return newest_cards().value(product_name, nullptr) != this;
}

void Product::save_state(QSettings* batch)
{
    if (superseded()) {
        log(QStringLiteral("Not saving the replaced card of"), product_name);
        return;
    }
    if (!name_problem_.isEmpty())
        return;  // never installed here; its title may not even be a settings group
    // Only what this program changed is written: another copy's newer state
    // of the product is not overwritten by this product's older one. An
    // update not installed yet keeps the versions that are, so that the next
    // session offers it again.
    const ProductState now{done, done && to_be_updated ? installed_versions_ : versions, save_dir_path};
    if (batch) {
        write_product_state(*batch, product_name, stored_state_, now, false);
        return;
    }
    auto settings = open_settings();
    write_product_state(*settings, product_name, stored_state_, now);
}

// ---- state ------------------------------------------------------------------

void Product::update_state()
{
    hrd::CardFacts facts;
    facts.installed = done;
    facts.update_pending = to_be_updated;
    facts.starting = starting_;
    facts.waiting = waiting_;
    facts.running = running_ || care_busy_;
    facts.stop = stop_cause_;
    facts.quota_reached = quota_reached_;
    facts.title_forbidden = !name_problem_.isEmpty();
    const CardState state = hrd::card_state(facts);
    if (state != state_) {
        state_ = state;
        log(product_name, QStringLiteral("is"), hrd::card_state_name(state));
    }
    emit changed();
}

QString Product::status_text() const
{
    switch (state_) {
    case CardState::Disabled:
        return disabled_reason_;
    case CardState::Starting:
    case CardState::Running:
        return QString();
    case CardState::Stopped:
        return start_problem_.isEmpty() ? stop_line_ : start_problem_;
    case CardState::Installed:
    case CardState::UpdateReady:
    case CardState::Available:
        return start_problem_.isEmpty() ? care_line_ : start_problem_;
    case CardState::Waiting:
        return start_problem_;
    }
    return QString();
}

bool Product::status_is_good() const
{
    return care_good_ && start_problem_.isEmpty() && status_text() == care_line_;
}

QString Product::figures_text() const
{
    return figures_shown_ ? figures_text_ : QString();
}

void Product::set_bar(BarLook& bar, const BarLook& look)
{
    if (bar == look)
        return;
    bar = look;
    emit progress_changed();
}

void Product::check_for_availability()
{
    auto settings = open_settings();
    check_quota(ArchivesOnDisk::list(archives_directory(setting_save_dir_path(*settings))));
}

void Product::check_quota(const ArchivesOnDisk& archives)
{
    if (!name_problem_.isEmpty()) {
        // Nothing can be installed under this title here; the card says why.
        disable_product(name_problem_);
        return;
    }
    for (const hrd::FileEntry& f : files) {
        if (archives.files.contains(f.filename)) {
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
    quota_reached_ = true;
    disabled_reason_ = reason;
    update_state();
}

void Product::open_product()
{
    open_explorer();
}

void Product::open_explorer()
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

// ---- starting runs ----------------------------------------------------------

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
    // A paused run goes on as the run it was, a download only too.
    if (stop_cause_ == StopCause::Paused) {
        start_run(paused_kind_);
        return;
    }
    // A stopped update goes on as the update it was: an install run would
    // fetch and unpack the whole product again.
    // A repair's download goes on as that download alone.
    start_run(last_kind_ == RunKind::Update || last_kind_ == RunKind::Fetch ? last_kind_ : RunKind::Install);
}

Product::Start Product::start_run(RunKind kind, bool probe)
{
    if (state_ == CardState::Disabled || starting_)
        return Start::Refused;
    if (care_busy_) {
        // The product's files are being checked, repaired or removed.
        log(QStringLiteral("Not starting a run of %1 during its check").arg(product_name));
        return Start::Refused;
    }
    if (kind == RunKind::Update)
        log(QStringLiteral("Updating product %1.").arg(product_name));
    if (parent->busy_count() > 0) {
        log_line(kind == RunKind::Update ? QStringLiteral("Another product in progress. Please wait for the update.")
                                         : QStringLiteral("Another product in progress. Please wait."));
        log(QStringLiteral("Products in process:"), parent->busy_count());
        // The product waits its turn; one already running or waiting does not
        // wait a second time. One whose stopped run's workers are still ending
        // waits for them like for any other run.
        if (waiting_ || (run_active() && !cancelled_) || !parent->queue_run(this))
            return Start::Refused;
        waiting_ = true;
        queued_kind_ = kind;
        log(QStringLiteral("Waiting:"), product_name);
        update_state();
        return Start::Queued;
    }
    if (probe) {
        begin_probe(kind, false);
        return Start::Probing;
    }
    start_kind(kind);
    return Start::Started;
}

void Product::start_kind(RunKind kind)
{
    last_kind_ = kind;
    if (kind == RunKind::Update)
        start_update();
    else if (kind == RunKind::Fetch)
        start_fetch();
    else
        start_install(kind == RunKind::DownloadOnly);
}

void Product::begin_probe(RunKind kind, bool from_queue)
{
    join_probe();  // an earlier probe's thread has sent its answer and ended
    starting_ = true;
    starting_kind_ = kind;
    starting_from_queue_ = from_queue;
    start_problem_.clear();
    // Other starts wait in the queue while this one probes.
    parent->set_busy_count(parent->busy_count() + 1);
    holds_busy_count_ = true;
    log(QStringLiteral("Checking the site before the run of"), product_name);
    update_state();

    // The probe may take seconds (a slow site, a proxy that does not answer):
    // it runs on a thread of its own and posts its answer to the card, if the
    // card is still there. A logout, a close or the card going abandons it.
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    probe_abandoned_ = abandoned;
    probe_thread_ = std::thread([probe = parent->services().probe_site, abandoned, stop_flags = flags, box = mailbox_] {
        const std::function<bool()> should_stop = [&] { return abandoned->load() || stop_flags->stop_requested(); };
        hrd::service::ProbeResult result;
        if (probe)
            result = probe(should_stop);
        else
            result.outcome = hrd::service::ProbeOutcome::Reachable;
        std::lock_guard<std::mutex> lock(box->mutex);
        if (Product* card = box->card)
            QMetaObject::invokeMethod(
                card, [card, result] { card->on_probed(result); }, Qt::QueuedConnection);
    });
}

void Product::join_probe()
{
    if (probe_thread_.joinable())
        probe_thread_.join();
}

void Product::on_probed(const hrd::service::ProbeResult& probe)
{
    join_probe();  // it has posted this answer: the join is immediate
    if (!starting_)
        return;
    starting_ = false;
    const bool from_queue = starting_from_queue_;
    starting_from_queue_ = false;
    if (pause_requested_ && !flags->stop_requested()) {
        // Pause all came during the probe: the run does not start.
        pause_requested_ = false;
        waiting_ = false;
        release_busy_count();
        mark_paused(starting_kind_);
        return;
    }
    pause_requested_ = false;
    if (flags->stop_requested()) {
        // Logout or close came meanwhile: nothing starts (the window has
        // emptied its queue and cleared the busy count).
        waiting_ = false;
        update_state();
        return;
    }
    if (probe.outcome != hrd::service::ProbeOutcome::Reachable || delete_when_idle_) {
        if (probe.outcome != hrd::service::ProbeOutcome::Reachable) {
            start_problem_ = hrd::start_probe_line(probe);
            log(QStringLiteral("The run of %1 cannot start: %2").arg(product_name, start_problem_), probe.error);
        }
        // A card from the queue keeps its place at the head of it.
        if (from_queue && !delete_when_idle_)
            parent->queued_start_failed(this);
        else
            waiting_ = false;
        release_busy_count();
        update_state();
        if (!start_problem_.isEmpty())
            emit worker_signals()->paused();  // the banner
        if (delete_when_idle_)
            deleteLater();
        return;
    }
    // The count this probe held passes to the run, which raises it itself.
    holds_busy_count_ = false;
    parent->set_busy_count(std::max(0, parent->busy_count() - 1));
    waiting_ = false;
    start_kind(starting_kind_);
}

void Product::start_queued_run()
{
    if (!waiting_ || starting_)
        return;  // nothing to start: the queue goes on
    begin_probe(queued_kind_, true);
}

bool Product::resume_after_lost_connection()
{
    if (state_ != CardState::Stopped || stop_cause_ != StopCause::ConnectionLost)
        return false;
    log(QStringLiteral("The connection is back: resuming"), product_name);
    resume();
    return true;
}

void Product::leave_queue()
{
    if (!waiting_)
        return;
    waiting_ = false;
    update_state();
}

void Product::cancel_run()
{
    if (care_busy_) {
        if (care_stop_)
            care_stop_();
        return;
    }
    if (starting_)
        return;  // nothing to cancel yet: the probe's answer comes within seconds
    if (waiting_) {
        log(QStringLiteral("No longer waiting:"), product_name);
        parent->unqueue_run(this);
        leave_queue();
        return;
    }
    if (!run_active() || !run_flags_ || cancelled_)
        return;
    log(QStringLiteral("Cancelling the run of"), product_name);
    stop_current_run(StopCause::Cancelled, QString(), QStringLiteral("Cancelled"));
}

void Product::stop_current_run(StopCause cause, const QString& card_line, const QString& page_line)
{
    // Like a logout for this run alone: the workers stop at their next check,
    // what is on disk stays, and Resume takes it up again. The busy count is
    // given back once the workers have ended, so that the next run does not
    // start beside them.
    run_flags_->cancelled = true;
    cancelled_ = true;
    has_download_failed = true;
    end_run_looks();
    stop_cause_ = cause;
    stop_line_ = card_line;
    update_state();
    save_state();
    emit run_concluded(this, RunOutcome::Cancelled, page_line, QString());
}

bool Product::pause()
{
    if (starting_) {
        // The probe's answer comes within seconds; the run then does not start.
        pause_requested_ = true;
        return true;
    }
    if (waiting_) {
        log(QStringLiteral("Pausing the waiting run of"), product_name);
        parent->unqueue_run(this);
        waiting_ = false;
        mark_paused(queued_kind_);
        return true;
    }
    if (run_active() && run_flags_ && !cancelled_) {
        log(QStringLiteral("Pausing the run of"), product_name);
        paused_kind_ = run_only_download_ ? RunKind::DownloadOnly : last_kind_;
        stop_current_run(StopCause::Paused, QStringLiteral("Paused"), QStringLiteral("Paused"));
        return true;
    }
    if (state_ == CardState::Stopped && stop_cause_ == StopCause::ConnectionLost) {
        // Not resumed by itself once the connection is back.
        mark_paused(last_kind_ == RunKind::Update ? RunKind::Update : RunKind::Install);
        return true;
    }
    return false;
}

void Product::mark_paused(RunKind kind)
{
    log(QStringLiteral("Paused:"), product_name);
    paused_kind_ = kind;
    stop_cause_ = StopCause::Paused;
    stop_line_ = QStringLiteral("Paused");
    start_problem_.clear();
    update_state();
}

void Product::begin_run_looks(bool with_extract_bar)
{
    total_down_size = processed_down_size = 0;
    total_extract_size = processed_extract_size = 0;
    extraction_completed_ = false;
    cancelled_ = false;
    downloads_done_ = false;
    down_meter_.reset();
    stop_line_.clear();  // the reason of an earlier run goes
    care_line_.clear();  // and the result of an earlier check
    care_good_ = false;
    repair_offered_ = false;
    stop_cause_ = StopCause::None;
    start_problem_.clear();
    last_trouble_ = hrd::run_events::Trouble{};
    down_bar_ = BarLook{true, 0, QStringLiteral("Downloading 0% done"), false};
    extract_bar_ = with_extract_bar ? BarLook{true, 0, QStringLiteral("Extracting 0% done"), false} : BarLook{};
    figures_text_.clear();
    figures_shown_ = true;
    if (!figures_timer_) {
        figures_timer_ = new QTimer(this);
        figures_timer_->setInterval(kFiguresIntervalMs);
        connect(figures_timer_, &QTimer::timeout, this, &Product::refresh_figures);
    }
    figures_timer_->start();
    running_ = true;
    update_state();
}

void Product::end_run_looks()
{
    // The run's own lines go; the bars stay as each outcome leaves them.
    running_ = false;
    if (figures_timer_)
        figures_timer_->stop();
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
    const QSet<QString> own(own_keys.begin(), own_keys.end());
    QVector<hrd::RunLink> links;
    for (const QString& key : table.keys()) {
        const hrd::ProgressRow* row = table.find(key);
        if (row && row->type == QLatin1String("d") && !row->done && own.contains(key))
            links.append(hrd::RunLink{row->name, row->link});
    }
    return links;
}

void Product::start_install(bool only_download)
{
    has_download_failed = false;
    parent->set_busy_count(parent->busy_count() + (only_download ? 1 : 2) * files.size());
    holds_busy_count_ = true;
    log(QStringLiteral("Currently %1 files in progress.").arg(parent->busy_count()));
    begin_run_looks(!only_download);

    log_line(product_name);
    log(QStringLiteral("Product URL:"), product_url);
    log_file_names(files);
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
    for (const QString& version : versions_to_add) {
        log(QStringLiteral("Updating and adding version: %1").arg(version));
        int count = 0;
        for (const hrd::FileEntry& f : files)
            if (f.product_version_id == version) {
                run_files.append(f);
                ++count;
            }
        if (count > 0) {
            parent->set_busy_count(parent->busy_count() + 2 * count);
            log(QStringLiteral("Currently %1 files in progress.").arg(parent->busy_count()));
        }
    }
    if (run_files.isEmpty()) {
        // Only withdrawn versions, or added ones without files: nothing to
        // fetch, and no run that would hold (or clear) the busy count.
        log(QStringLiteral("Nothing to add for the update of"), product_name);
        stop_cause_ = StopCause::None;
        stop_line_.clear();
        finish_update();
        update_state();
        return;
    }
    holds_busy_count_ = true;
    begin_run_looks(true);
    log_line(product_name);
    log_file_names(run_files);
    prepare_folders();

    QStringList names;
    for (const hrd::FileEntry& f : run_files)
        names << f.filename;
    launch(register_rows(run_files, hrd::update_extraction_files(names)), false);
}

void Product::start_fetch()
{
    QVector<hrd::FileEntry> run_files;
    for (const hrd::FileEntry& f : files)
        if (fetch_names_.contains(f.filename))
            run_files.append(f);
    has_download_failed = false;
    parent->set_busy_count(parent->busy_count() + std::max(1, static_cast<int>(run_files.size())));
    holds_busy_count_ = true;
    log(QStringLiteral("Downloading for the repair of %1:").arg(product_name), fetch_names_);
    begin_run_looks(false);
    prepare_folders();
    launch(register_rows(run_files, {}), true);
}

void Product::fetch_archives(const QStringList& names)
{
    fetch_names_ = names;
    start_run(RunKind::Fetch);
}

void Product::begin_care(const QString& bar_text, std::function<void()> stop)
{
    care_busy_ = true;
    care_stop_ = std::move(stop);
    care_line_.clear();
    care_good_ = false;
    repair_offered_ = false;
    start_problem_.clear();
    downloads_done_ = false;
    down_bar_ = BarLook{true, 0, bar_text, false};
    extract_bar_ = BarLook{};
    figures_text_.clear();
    figures_shown_ = true;
    update_state();
    emit progress_changed();
}

void Product::show_care_progress(int percent, const QString& bar_text, const QString& figures)
{
    if (!care_busy_)
        return;
    BarLook look = down_bar_;
    look.value = std::clamp(percent, 0, 100);
    look.text = bar_text;
    if (figures != figures_text_) {
        figures_text_ = figures;
        down_bar_ = look;
        emit progress_changed();
        return;
    }
    set_bar(down_bar_, look);
}

void Product::end_care(const QString& line, bool repairable)
{
    care_busy_ = false;
    care_stop_ = nullptr;
    care_line_ = line;
    care_good_ = !repairable && !line.isEmpty();
    repair_offered_ = repairable;
    figures_shown_ = false;
    down_bar_ = BarLook{};
    update_state();
    emit progress_changed();
}

void Product::mark_uninstalled()
{
    log(QStringLiteral("Uninstalled"), product_name);
    done = false;
    to_be_resumed = false;
    if (to_be_updated) {
        to_be_updated = false;
        emit info_main_signals()->updated_product();  // the menu's count of updates
    }
    versions_to_add.clear();
    installed_versions_.clear();
    stop_cause_ = StopCause::None;
    stop_line_.clear();
    repair_offered_ = false;
    save_state();
    update_state();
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
    // The install keeps the list of the files it writes (Verify, Repair, Uninstall).
    config.manifests_folder = LibraryActions::manifests_folder();
    config.reports = report_sender();
    apply_run_settings(config);

    // Workers hand every event to this one callback, which queues it for the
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
        box->events.emplace_back(number, event);
        if (box->posted)
            return;
        box->posted = true;
        QMetaObject::invokeMethod(card, &Product::take_run_events, Qt::QueuedConnection);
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

void Product::take_run_events()
{
    // A slice of the GUI thread's time, then the event loop's other work
    // (timers, painting, input) before the next slice: the post made here
    // waits for the event loop's next pass. At least one event per slice.
    constexpr qint64 kSliceNs = 4000000;
    QElapsedTimer slice;
    slice.start();
    const std::shared_ptr<Mailbox> box = mailbox_;
    std::vector<std::pair<unsigned, hrd::RunEvent>> batch;
    {
        std::lock_guard<std::mutex> lock(box->mutex);
        batch.swap(box->events);
    }
    size_t taken = 0;
    while (taken < batch.size() && (taken == 0 || slice.nsecsElapsed() < kSliceNs)) {
        const auto& [number, event] = batch[taken++];
        if (run_number_ == number || std::holds_alternative<hrd::run_events::Reported>(event))
            on_run_event(event);
    }
    std::lock_guard<std::mutex> lock(box->mutex);
    if (taken < batch.size())  // ahead of those that came meanwhile
        box->events.insert(box->events.begin(), std::make_move_iterator(batch.begin() + std::ptrdiff_t(taken)),
                           std::make_move_iterator(batch.end()));
    if (box->events.empty() || !box->card) {
        box->posted = false;
        return;
    }
    QMetaObject::invokeMethod(this, &Product::take_run_events, Qt::QueuedConnection);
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
                   [this](const RowProgress& e) { emit worker_signals()->progress(e.event); },
                   [this](const RowBytes& e) { emit worker_signals()->row_bytes(e.key, e.done, e.total); },
                   [this](const RowFinished& e) { emit worker_signals()->finished(e.key); },
                   [this](const Bytes& e) {
                       if (e.stage == hrd::RunStage::Download)
                           emit update_signals()->prog_down(e.amount);
                       else
                           emit update_signals()->prog_extract(e.amount);
                   },
                   [this](const Totals& e) { on_total(e.stage, e.total); },
                   [this](const Trouble& e) {
                       last_trouble_ = e;
                       if (e.on)
                           retry_due_ms_ = parent->services().clock() + e.pause_ms;
                       emit worker_signals()->connection_trouble(e.on);
                       refresh_figures();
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
            emit worker_signals()->paused();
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
    // The product's speed is that of its download rows together.
    if (key.startsWith(QLatin1String("download-")))
        down_meter_.report(key, row_done, parent->services().clock());
}

void Product::refresh_figures()
{
    if (!figures_shown_ || care_busy_)
        return;
    QString text;
    if (last_trouble_.on) {
        // A lost connection waits for its next attempt: counted down each tick.
        text =
            hrd::retry_figures(last_trouble_.retry, last_trouble_.retries, retry_due_ms_ - parent->services().clock());
    } else if (!downloads_done_) {
        // Nothing to tell before the sizes are known.
        if (total_down_size > 0)
            text = hrd::download_figures(processed_down_size, total_down_size,
                                         down_meter_.speed(parent->services().clock()));
    } else if (extract_bar_.shown) {
        if (total_extract_size > 0)
            text = hrd::unpack_figures(processed_extract_size, total_extract_size);
    } else {
        text = hrd::unpack_figures(processed_down_size, total_down_size);
    }
    if (text == figures_text_)
        return;
    figures_text_ = text;
    emit progress_changed();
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
    if (!down_bar_.shown)
        return;
    const bool moved = down_bar_.value != std::min(value, 100);
    BarLook look = down_bar_;
    look.value = std::min(value, 100);
    look.text = QStringLiteral("Downloading %1% done").arg(value);
    set_bar(down_bar_, look);
    if (moved)
        refresh_figures();  // the sizes under the bar never lag behind it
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
    if (!extract_bar_.shown)
        return;
    const long long shown = std::min<long long>(std::max<long long>(hrd::round_half_even(value), 0), 100);
    const bool moved = extract_bar_.value != static_cast<int>(shown);
    BarLook look = extract_bar_;
    look.value = static_cast<int>(shown);
    look.text = QStringLiteral("Extracting %1% done").arg(shown);
    set_bar(extract_bar_, look);
    if (moved)
        refresh_figures();
}

// ---- how runs end -----------------------------------------------------------

void Product::complete_extraction()
{
    if (extraction_completed_)
        return;
    extraction_completed_ = true;
    release_busy_count();
    end_run_looks();
    figures_shown_ = false;
    down_bar_ = BarLook{};
    extract_bar_ = BarLook{};
    // A cancel that came as the last task ended is overtaken: it is installed.
    stop_cause_ = StopCause::None;
    stop_line_.clear();
    done = true;
    auto settings = open_settings();
    save_dir_path = setting_save_dir_path(*settings);
    finish_update();
    update_state();
    emit run_concluded(this, RunOutcome::Installed, QString(), QString());
}

void Product::finish_update()
{
    // What is installed is now the current list of versions.
    installed_versions_ = versions;
    if (to_be_updated) {
        to_be_updated = false;
        emit info_main_signals()->updated_product();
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
    BarLook look = down_bar_;
    look.finished = true;
    downloads_done_ = true;
    set_bar(down_bar_, look);
    refresh_figures();
}

void Product::on_download_only_finished()
{
    release_busy_count();
    // The full bar stays; the figures line says what is on disk.
    end_run_looks();
    // A repair's download leaves the product as it was: installed.
    stop_cause_ = last_kind_ == RunKind::Fetch ? StopCause::None : StopCause::Downloaded;
    stop_line_.clear();
    refresh_figures();
    update_state();
    emit run_concluded(this, RunOutcome::Downloaded, QString(), QString());
}

void Product::release_busy_count()
{
    // Only the product whose run raised the count gives it back, once: a call
    // that comes late (after a logout, or after the run already ended) must
    // not clear the count under another product's run.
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
    end_run_looks();
    figures_shown_ = false;
    down_bar_ = BarLook{};
    extract_bar_ = BarLook{};
    // One line under the title says why; it goes when a new run starts.
    stop_line_ = hrd::stopped_line(why);
    stop_cause_ = why.kind == hrd::RunFailure::Kind::LostConnection ? StopCause::ConnectionLost : StopCause::Failed;
    release_busy_count();
    update_state();
    save_state();
    emit run_concluded(this, RunOutcome::Stopped, stop_line_, why.key);
}

void Product::on_reported(const QString& filename)
{
    // Found by name: a run of thousands of archives reports thousands of times.
    if (files_by_name_.isEmpty())
        for (int i = 0; i < files.size(); ++i)
            files_by_name_.insert(files.at(i).filename, i);
    for (auto it = files_by_name_.constFind(filename); it != files_by_name_.cend() && it.key() == filename; ++it)
        files[it.value()].download_count = hrd::incremented_count(files.at(it.value()).download_count);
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
    if (!run_active() && !starting_)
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
