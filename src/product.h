#pragma once

// A product card: picture, title and the buttons that fit the product's state,
// with the download, extraction and update runs started from it.

#include "card_services.h"
#include "core/catalogue.h"
#include "core/install_run.h"
#include "core/progress.h"
#include "core/report_sender.h"

#include <QJsonValue>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class Product;
class QHBoxLayout;
class QTimer;
class QImage;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

// The runs a card starts.
enum class RunKind { Install, DownloadOnly, Update };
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
    // A run of the card is about to register the rows `keys`: returns a number
    // that orders runs (a later run has a higher one); the rows' figures and
    // the product's stop line on the progress page start afresh.
    virtual int begin_run(Product* card, const QStringList& keys)
    {
        Q_UNUSED(card);
        Q_UNUSED(keys);
        return 0;
    }
    // Fetches the card's picture in the background and hands it to
    // Product::set_picture when it arrives. Nothing by default.
    virtual void request_picture(Product* card, const QString& url)
    {
        Q_UNUSED(card);
        Q_UNUSED(url);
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

class Product : public QWidget {
    Q_OBJECT
public:
    Product(const QString& image_url, const QJsonValue& id, const QString& name, ProductHost* parent,
            const QString& product_url, const QVector<hrd::FileEntry>& files, const QStringList& versions,
            const QStringList& versions_to_add, bool to_be_updated = false,
            const QStringList& stored_versions = QStringList());
    ~Product() override;

    // Install, Resume and Download only. While another run is busy the card
    // waits in the window's queue instead ("Waiting", with Cancel).
    void download_product(bool only_download = false);
    void update_product();
    // Resume: the stopped run's update goes on as an update; any other run as
    // an install run.
    void resume();
    // Cancel: a waiting card leaves the queue and shows its buttons again; a
    // running card stops its run as a logout would, for itself alone: the
    // bytes on disk stay and Resume is offered.
    void cancel_run();
    // The queue's turn for this card: starts the run it waits for. False when
    // the connection probe failed (the card keeps waiting).
    bool start_queued_run();
    // The queue was emptied (logout, close): the card shows its buttons again.
    void leave_queue();
    bool waiting() const { return waiting_; }
    void open_product();
    void open_explorer(QMouseEvent* event = nullptr);
    void check_for_availability();
    // No control takes input; `reason` is the card's tooltip and the line
    // under its title (the download quota, or a title that cannot be a
    // folder name here).
    void disable_product(const QString& reason = QStringLiteral("No more downloads. Contact support."));
    void set_app_exited();
    void set_app_logged_out();
    // Asks the host for the picture; the card shows a neutral placeholder
    // until set_picture brings it.
    void load_from_url(const QString& image_url);
    // Shows the picture (already scaled to fit the card).
    void set_picture(const QImage& image);
    // Writes done, versions and path to the settings store now. A card that
    // a newer card of the same title has replaced writes nothing: its state
    // is older.
    void save_state();
    // True when a newer card of the same title exists.
    bool superseded() const;

    void change_down_prog(qint64 progress_amount);
    void change_extract_prog(qint64 progress_amount);

    // True while a run of this card has worker threads.
    bool run_active() const;
    // Writes the figures line under the bars from the counters now (the card
    // does it twice a second while a run goes on).
    void refresh_figures();
    // The line under the title: why the last run stopped, or why the card is
    // disabled; empty when none is shown.
    QString status_text() const;
    // The figures line under the bars; empty when none is shown.
    QString figures_text() const;
    // The last retry of a lost connection the current run told of (`on`
    // false when none is under way).
    const hrd::run_events::Trouble& last_trouble() const { return last_trouble_; }

    // Deletes the card once its run has ended (at once when none is active).
    void delete_when_idle();
    // Waits for the runs of every card (at program end, after the stop flags are set).
    static void wait_for_all_runs();

    // Sends the download reports of every card's runs, beside the runs.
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
    // The card's stop flags: set at logout and at window close, never cleared.
    // Each run has flags of its own besides (Cancel stops that run alone);
    // these reach every run of the card.
    std::shared_ptr<hrd::StopFlags> flags = std::make_shared<hrd::StopFlags>();
    qint64 total_down_size = 0;
    qint64 processed_down_size = 0;
    qint64 total_extract_size = 0;
    qint64 processed_extract_size = 0;
    std::map<QString, qint64> track_download_size;

    WorkerSignals* worker_signals = nullptr;  // "signals" is a Qt keyword
    UpdateSignals* update_signals = nullptr;
    InfoMain* info_main_signals = nullptr;

    // Widgets.
    QWidget* panel = nullptr;
    QVBoxLayout* panel_layout = nullptr;
    QLabel* picture = nullptr;
    QLabel* title = nullptr;
    QPushButton* resume_button = nullptr;
    QWidget* install_row = nullptr;
    QPushButton* install_button = nullptr;
    QPushButton* download_only_button = nullptr;
    QPushButton* open_button = nullptr;
    QPushButton* update_button = nullptr;
    QProgressBar* down_prog = nullptr;
    QProgressBar* extract_prog = nullptr;
    // Added beside the controls above: the reason line under the title, the
    // waiting row, the title line above the bars, Cancel (in the waiting row
    // or on the title line) and the figures line under the bars.
    QLabel* status_line = nullptr;
    QWidget* waiting_row = nullptr;
    QLabel* waiting_label = nullptr;
    QWidget* run_title_row = nullptr;
    QLabel* run_title = nullptr;
    QPushButton* cancel_button = nullptr;
    QLabel* figures = nullptr;

signals:
    void run_ended();
    // A run of this card ended: installed, downloaded, stopped (with the line
    // the card shows and the row it happened on, if known) or cancelled.
    void run_concluded(Product* card, RunOutcome outcome, const QString& line, const QString& key);

private:
    enum class Start { Started, Queued, NoConnection, Refused };
    Start start_run(RunKind kind, bool probe = true);
    void start_install(bool only_download);
    void start_update();
    void enter_waiting(RunKind kind);
    void restore_controls();
    void place_cancel_button(bool running);
    void set_status_line(const QString& text);
    void describe_card(const QString& text);
    void show_stopped_card();
    void end_run_looks();
    void hold_focus();
    void pass_focus(QWidget* to);
    void fit_picture();
    void name_controls();
    void on_row_bytes(const QString& key, qint64 row_done, qint64 row_total);
    void build_widgets();
    void show_state_controls();
    void prepare_run_card(bool with_extract_bar);
    void prepare_folders();
    QVector<hrd::RunLink> register_rows(const QVector<hrd::FileEntry>& run_files, const QStringList& extract_files);
    void launch(const QVector<hrd::RunLink>& links, bool only_download);
    void on_run_event(const hrd::RunEvent& event);
    void on_total(hrd::RunStage stage, qint64 total);
    void on_download_failed();
    void on_phase(hrd::RunPhase phase, const hrd::RunFailure& failure);
    void on_run_failed(const hrd::RunFailure& why);
    void on_downloads_finished();
    void on_download_only_finished();
    void on_extraction_finished();
    void complete_extraction();
    void finish_update();
    void show_installed_card();
    void release_busy_count();
    void on_reported(const QString& filename);
    void on_worker_finished();
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

    // Where the runs' events find this card (cleared when it goes).
    struct Mailbox {
        std::mutex mutex;
        Product* card = nullptr;
    };
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    std::unique_ptr<hrd::InstallRun> run_;
    std::shared_ptr<hrd::StopFlags> run_flags_;  // the flags of the current run
    bool waiting_ = false;
    RunKind queued_kind_ = RunKind::Install;
    QList<QWidget*> controls_before_waiting_;
    QString status_before_waiting_;
    bool cancelled_ = false;        // the current run was cancelled; its workers are ending
    bool downloads_done_ = false;   // the figures line moves on to unpacking
    hrd::ArrivalMeter down_meter_;  // the download speed of the current run
    QTimer* figures_timer_ = nullptr;
    bool fit_pending_ = false;  // the picture is fitted when the card shows
    bool extraction_completed_ = false;
    bool holds_busy_count_ = false;  // this card's run raised the busy count and has not given it back
    bool run_layout_ = false;
    bool run_only_download_ = false;
    // The last retry the run told of (the card's line about a lost connection).
    hrd::run_events::Trouble last_trouble_;
    unsigned run_number_ = 0;  // counts this card's runs; a late end of an earlier run is ignored
    bool delete_when_idle_ = false;
    QString name_problem_;
    QStringList installed_versions_;        // the versions stored at the last session end (see save_state)
    RunKind last_kind_ = RunKind::Install;  // why the title cannot name a folder here; empty when it can
};
