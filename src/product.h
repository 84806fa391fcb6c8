#pragma once

// A product of the customer's catalogue: its data from the service's answer,
// its state (one CardState derived from the facts), and the download,
// extraction and update runs started for it. A run goes on whether or not a
// card shows the product; the catalogue's cards (ProductCard) show a product
// while it is on screen and take their looks from it.

#include "card_services.h"
#include "config.h"
#include "core/card_state.h"
#include "core/catalogue.h"
#include "core/install_run.h"
#include "core/progress.h"
#include "core/report_sender.h"

#include <QJsonValue>
#include <QMultiHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Product;
class QSettings;
class QTimer;

// The runs a card starts.
enum class RunKind { Install, DownloadOnly, Update, Fetch };  // Fetch: named archives alone, for a repair
// How a run ended, as the card tells the window.
enum class RunOutcome { Installed, Downloaded, Stopped, Cancelled };

// What a card needs of the main window: the busy count, the progress table,
// the progress page and the queue of waiting runs.
class ProductHost {
public:
    virtual ~ProductHost() = default;
    virtual int busy_count() const = 0;
    virtual void set_busy_count(int count) = 0;
    virtual hrd::ProgressTable& progress_table() = 0;
    virtual void populate_progress() = 0;
    // The product made the objects its runs signal through (Product::worker_signals):
    // the host connects to them.
    virtual void connect_run_signals(Product* card) { Q_UNUSED(card); }
    // The clock, disk, file manager, retry pauses and probe the runs use.
    virtual const CardServices& services() const = 0;
    // Puts the card at the end of the queue of runs waiting for the busy one;
    // false when it cannot wait (it already does, or there is no queue).
    virtual bool queue_run(Product* card)
    {
        Q_UNUSED(card);
        return false;
    }
    // Takes the card out of the queue (Cancel, or the card goes).
    virtual void unqueue_run(Product* card) { Q_UNUSED(card); }
    // The card the queue started found no site: it goes back to the head of
    // the queue, which waits for the connectivity watch to see the site.
    virtual void queued_start_failed(Product* card) { Q_UNUSED(card); }
    // A run of the card is about to register the rows `keys`: returns a number
    // that orders runs (a later run has a higher one); the rows' figures and
    // the product's stop line on the progress page start afresh.
    virtual int begin_run(Product* card, const QStringList& keys)
    {
        Q_UNUSED(card);
        Q_UNUSED(keys);
        return 0;
    }
};

class WorkerSignals : public QObject {
    Q_OBJECT
signals:
    void progress(const hrd::ProgressEvent& event);
    void finished(const QString& key);
    void paused();
    void connection_trouble(bool trouble);  // a lost connection is being retried, or the transfers go on
    // A row's bytes for its figures line (see hrd::RunSink::row_bytes).
    void row_bytes(const QString& key, qint64 done, qint64 total);
};

class UpdateSignals : public QObject {
    Q_OBJECT
signals:
    void prog_down(qint64 amount);
    void prog_extract(qint64 amount);
};

class InfoMain : public QObject {
    Q_OBJECT
signals:
    void updated_product();
};

// Repairs a ZIP file in place (see hrd::repair_zip_file).
void fixBadZipfile(const QString& zipFile);

// What lies in an archives folder, read once for a whole catalogue rather
// than once per product.
struct ArchivesOnDisk {
    QString folder;       // the archives folder listed
    QSet<QString> names;  // every entry (files and folders)
    QSet<QString> files;  // the regular files among them
    static ArchivesOnDisk list(const QString& folder);
};

// How one of a card's bars looks: shown or not, its value, its text (also
// its accessible name) and whether its stage has finished.
struct BarLook {
    bool shown = false;
    int value = 0;
    QString text;
    bool finished = false;
    bool operator==(const BarLook& o) const
    {
        return shown == o.shown && value == o.value && text == o.text && finished == o.finished;
    }
};

class Product : public QObject {
    Q_OBJECT
public:
    // `stored_versions` are the versions the store holds for the title (what
    // is installed); `settings` and `archives` may be given when many
    // products are made at once, else they are read here.
    Product(const QString& image_url, const QJsonValue& id, const QString& name, ProductHost* parent,
            const QString& product_url, const QVector<hrd::FileEntry>& files, const QStringList& versions,
            const QStringList& versions_to_add, bool to_be_updated = false,
            const QStringList& stored_versions = QStringList(), QSettings* settings = nullptr,
            const ArchivesOnDisk* archives = nullptr);
    ~Product() override;

    // Install, Resume and Download only. While another run is busy the
    // product waits in the window's queue instead ("Waiting", with Cancel).
    // Otherwise the web site is probed first on a worker thread while the
    // card shows "Starting…"; the run starts when the site answered, else
    // the card says why under its title and the banner shows. After Download
    // only, Install unpacks the archives on disk (none is fetched again).
    void download_product(bool only_download = false);
    void update_product();
    // Resume: the stopped run's update goes on as an update; any other run as
    // an install run.
    void resume();
    // Cancel: a waiting product leaves the queue and shows its buttons again;
    // a running one stops its run as a logout would, for itself alone: the
    // bytes on disk stay and Resume is offered.
    void cancel_run();
    // The queue's turn for this product: probes the site (the card shows
    // "Starting…") and starts the run it waits for. When the probe fails the
    // card tells the window (ProductHost::queued_start_failed) and keeps
    // waiting.
    void start_queued_run();
    // Pause all: a running run stops as Cancel stops it (its bytes stay), a
    // waiting one leaves the queue, one whose site probe is under way does not
    // start, and one a lost connection stopped no longer resumes by itself.
    // The card then says "Paused" and Resume takes the same kind of run up
    // again. False when the product had nothing to pause.
    bool pause();
    bool paused() const { return stop_cause_ == hrd::StopCause::Paused && !waiting_ && !starting_ && !running_; }
    // The probe before a run is under way.
    bool starting() const { return starting_; }
    // Resume of a run the lost connection stopped, when the connection is
    // back: false (nothing done) for any other card, among them one the
    // customer cancelled or stopped for another reason.
    bool resume_after_lost_connection();
    // The queue was emptied (logout, close): the buttons come back.
    void leave_queue();
    bool waiting() const { return waiting_; }
    void open_product();
    void open_explorer();
    void check_for_availability();
    // Nothing can be started any more; `reason` is the line under the title
    // and the card's tooltip (the download quota, or a title that cannot be
    // a folder name here).
    void disable_product(const QString& reason = QStringLiteral("No more downloads. Contact support."));
    void set_app_exited();
    void set_app_logged_out();
    // Writes done, versions and path to the settings store now: each key
    // this program changed since it read or wrote it (or that the store
    // lacks). A product that a newer one of the same title has replaced
    // writes nothing: its state is older.
    // `batch`: a store the caller syncs before and after saving many cards.
    void save_state(QSettings* batch = nullptr);
    // True when a newer product of the same title exists.
    bool superseded() const;

    void change_down_prog(qint64 progress_amount);
    void change_extract_prog(qint64 progress_amount);

    // True while a run of this product has worker threads.
    bool run_active() const;
    // Writes the figures line from the counters now (twice a second while a
    // run goes on).
    void refresh_figures();

    // ---- what a card shows ----
    hrd::CardState state() const { return state_; }
    hrd::StopCause stop_cause() const { return stop_cause_; }
    // The line under the title: why the last run stopped, or why nothing can
    // be started; empty when none is shown.
    QString status_text() const;
    // The figures line under the bars; empty when none is shown.
    QString figures_text() const;
    BarLook download_bar() const { return down_bar_; }
    BarLook extract_bar() const { return extract_bar_; }
    // True when the extraction bar is the one that moves (it carries the
    // figures for assistive tools).
    bool unpacking() const { return downloads_done_ && extract_bar_.shown; }
    // Why the last start found no site (its probe failed); empty otherwise.
    QString start_problem() const { return start_problem_; }
    // The last retry of a lost connection the current run told of (`on`
    // false when none is under way).
    const hrd::run_events::Trouble& last_trouble() const { return last_trouble_; }

    // ---- looking after the installed product (LibraryActions does the work) ----
    enum class Care { Verify, Repair, Uninstall };
    // The card's menu asks for it.
    void request_care(Care what) { emit care_requested(this, what); }
    // A check, repair or uninstall is under way: the card shows a run's looks
    // (the bar with `bar_text`, the figures line, Cancel, which calls `stop`)
    // and no run starts meanwhile.
    void begin_care(const QString& bar_text, std::function<void()> stop);
    void show_care_progress(int percent, const QString& bar_text, const QString& figures);
    // It ended: `line` stays under the title until the next run or check;
    // `repairable`: files are missing or damaged, and Repair is offered.
    void end_care(const QString& line, bool repairable);
    bool care_busy() const { return care_busy_; }
    bool repair_offered() const { return repair_offered_; }
    // The line under the title tells of a check that found nothing wrong (not of a failure).
    bool status_is_good() const;
    // The product's files were removed: it is not installed, as a product never installed.
    void mark_uninstalled();
    // Downloads the named archives alone (for a repair), as a run that waits
    // its turn like any other; the product stays installed.
    void fetch_archives(const QStringList& names);

    // Deletes the product once its run has ended (at once when none is active).
    void delete_when_idle();
    // Waits for the runs of every product (at program end, after the stop flags are set).
    static void wait_for_all_runs();

    // Sends the download reports of every product's runs, beside the runs.
    static std::shared_ptr<hrd::ReportSender>& report_sender();

    // Data of the product.
    QString product_name;
    QString image_url;
    QJsonValue id;
    QString product_url;
    QVector<hrd::FileEntry> files;
    QStringList versions;
    QStringList versions_to_add;
    bool to_be_updated = false;
    ProductHost* parent = nullptr;
    bool done = false;
    QString save_dir_path;
    bool to_be_resumed = false;
    bool has_download_failed = false;
    // The product's stop flags: set at logout and at window close, never
    // cleared. Each run has flags of its own besides (Cancel stops that run
    // alone); these reach every run of the product.
    std::shared_ptr<hrd::StopFlags> flags = std::make_shared<hrd::StopFlags>();
    qint64 total_down_size = 0;
    qint64 processed_down_size = 0;
    qint64 total_extract_size = 0;
    qint64 processed_extract_size = 0;
    std::map<QString, qint64> track_download_size;

    // The objects the product's runs signal through ("signals" is a Qt
    // keyword). They are made when first used, and the host connects to them
    // then (ProductHost::connect_run_signals): most products of a large
    // catalogue never run, and three objects with their connections would
    // take about a kilobyte and a half for each.
    WorkerSignals* worker_signals();
    UpdateSignals* update_signals();
    InfoMain* info_main_signals();

signals:
    // The state or a line under the title changed: the card takes its looks again.
    void changed();
    // A bar or the figures line moved.
    void progress_changed();
    void run_ended();
    // A run of this product ended: installed, downloaded, stopped (with the
    // line the card shows and the row it happened on, if known) or cancelled.
    void run_concluded(Product* card, RunOutcome outcome, const QString& line, const QString& key);
    void care_requested(Product* card, Product::Care what);

private:
    enum class Start { Started, Queued, Probing, Refused };
    Start start_run(RunKind kind, bool probe = true);
    // The probe before a run, on a thread of its own; its answer comes to on_probed.
    void begin_probe(RunKind kind, bool from_queue);
    void on_probed(const hrd::service::ProbeResult& probe);
    void join_probe();
    void start_kind(RunKind kind);
    void start_install(bool only_download);
    // Stops the current run for this product alone (Cancel, Pause all).
    void stop_current_run(hrd::StopCause cause, const QString& card_line, const QString& page_line);
    void mark_paused(RunKind kind);
    void start_update();
    void start_fetch();
    // The one place the state is set: derived from the facts, and the cards
    // told when it or a line changed.
    void update_state();
    void set_bar(BarLook& bar, const BarLook& look);
    void read_disk(QSettings& settings, const ArchivesOnDisk* archives);
    void check_quota(const ArchivesOnDisk& archives);
    void begin_run_looks(bool with_extract_bar);
    void prepare_folders();
    QVector<hrd::RunLink> register_rows(const QVector<hrd::FileEntry>& run_files, const QStringList& extract_files);
    void launch(const QVector<hrd::RunLink>& links, bool only_download);
    void on_run_event(const hrd::RunEvent& event);
    void on_total(hrd::RunStage stage, qint64 total);
    void on_download_failed();
    void on_phase(hrd::RunPhase phase, const hrd::RunFailure& failure);
    void on_row_bytes(const QString& key, qint64 row_done, qint64 row_total);
    void on_run_failed(const hrd::RunFailure& why);
    void on_downloads_finished();
    void on_download_only_finished();
    void on_extraction_finished();
    void complete_extraction();
    void finish_update();
    void end_run_looks();
    void release_busy_count();
    void on_reported(const QString& filename);
    void on_worker_finished();
    void make_run_signals();

    // Where the runs' events find this product (cleared when it goes), and
    // the events on their way to it: the workers append, and one call posted
    // to the GUI thread at a time takes them in slices of a few
    // milliseconds, so that a burst of thousands never holds the window.
    struct Mailbox {
        std::mutex mutex;
        Product* card = nullptr;
        std::vector<std::pair<unsigned, hrd::RunEvent>> events;  // the run's number, the event
        bool posted = false;                                     // a take_run_events call is on its way
    };
    // Handles the events of the mailbox for a slice of time; posts itself
    // again while more wait.
    void take_run_events();
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    WorkerSignals* worker_signals_ = nullptr;  // the three are made together (make_run_signals)
    UpdateSignals* update_signals_ = nullptr;
    InfoMain* info_main_signals_ = nullptr;
    std::unique_ptr<hrd::InstallRun> run_;
    std::shared_ptr<hrd::StopFlags> run_flags_;  // the flags of the current run

    // Facts the state is derived from (with done and to_be_updated).
    bool waiting_ = false;
    bool starting_ = false;  // the probe before a run is under way
    bool running_ = false;   // a run is under way and not cancelled
    hrd::StopCause stop_cause_ = hrd::StopCause::None;
    bool quota_reached_ = false;
    QString name_problem_;  // why the title cannot name a folder here; empty when it can
    hrd::CardState state_ = hrd::CardState::Available;

    // Lines and bars of the looks.
    QString stop_line_;        // why the last run stopped
    QString disabled_reason_;  // why nothing can be started
    QString start_problem_;    // why the last probe before a start failed
    QString figures_text_;
    bool figures_shown_ = false;
    BarLook down_bar_;
    BarLook extract_bar_;

    RunKind queued_kind_ = RunKind::Install;
    RunKind starting_kind_ = RunKind::Install;  // the run the probe under way is for
    bool starting_from_queue_ = false;
    std::thread probe_thread_;
    std::shared_ptr<std::atomic<bool>> probe_abandoned_;  // set when the card goes during a probe
    RunKind last_kind_ = RunKind::Install;                // the kind of the last run started
    bool cancelled_ = false;                              // the current run was cancelled; its workers are ending
    bool pause_requested_ = false;                        // Pause all came while the site was probed
    RunKind paused_kind_ = RunKind::Install;              // the run Resume takes up after Pause all
    bool downloads_done_ = false;                         // the figures line moves on to unpacking
    ProductState stored_state_;                           // the product's keys as this program last read or wrote them
    hrd::ArrivalMeter down_meter_;                        // the download speed of the current run
    QTimer* figures_timer_ = nullptr;                     // made with the first run
    bool extraction_completed_ = false;
    bool holds_busy_count_ = false;  // this product's run raised the busy count and has not given it back
    bool run_only_download_ = false;
    // The last retry the run told of (the card's line about a lost connection).
    hrd::run_events::Trouble last_trouble_;
    qint64 retry_due_ms_ = 0;  // when the retry told of is due, on the services' clock
    unsigned run_number_ = 0;  // counts this product's runs; a late end of an earlier run is ignored
    bool delete_when_idle_ = false;
    QStringList installed_versions_;  // the versions stored at the last session end (see save_state)
    // A check, repair or uninstall (see begin_care).
    bool care_busy_ = false;
    std::function<void()> care_stop_;
    QString care_line_;  // its result under the title
    bool care_good_ = false;
    bool repair_offered_ = false;
    QStringList fetch_names_;  // the archives a Fetch run downloads
    QMultiHash<QString, int>
        files_by_name_;  // file name -> its places in `files` (which never changes), made on first use
};
