#pragma once

// A product card: picture, title and the buttons that fit the product's state,
// with the download, extraction and update runs started from it.

#include "core/catalogue.h"
#include "core/install_run.h"
#include "core/progress.h"

#include <QJsonValue>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class Product;
class QHBoxLayout;
class QImage;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

// What a card needs of the main window: the busy count, the progress table and
// the progress page.
class ProductHost {
public:
    virtual ~ProductHost() = default;
    virtual int busy_count() const = 0;
    virtual void set_busy_count(int count) = 0;
    virtual hrd::ProgressTable& progress_table() = 0;
    virtual void populate_progress() = 0;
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
            const QStringList& versions_to_add, bool to_be_updated = false);
    ~Product() override;

    void download_product(bool only_download = false);
    void update_product();
    void open_product();
    void open_explorer(QMouseEvent* event = nullptr);
    void check_for_availability();
    void disable_product();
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
    // Deletes the card once its run has ended (at once when none is active).
    void delete_when_idle();
    // Waits for the runs of every card (at program end, after the stop flags are set).
    static void wait_for_all_runs();

    // Opening a folder in the file manager; tests replace it. Returns false if nothing could be started.
    static std::function<bool(const QString& path)>& folder_opener();
    // The pauses before the automatic retries of a lost connection; tests shorten them.
    static std::vector<int>& retry_pauses();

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

signals:
    void run_ended();

private:
    struct Run;
    void build_widgets();
    void show_state_controls();
    void prepare_run_card(bool with_extract_bar);
    void prepare_folders();
    QVector<hrd::RunLink> register_rows(const QVector<hrd::FileEntry>& run_files, const QStringList& extract_files);
    void launch(const QVector<hrd::RunLink>& links, bool only_download);
    void on_run_failed(const hrd::RunFailure& why);
    void on_downloads_finished();
    void on_download_only_finished();
    void on_extraction_finished();
    void complete_extraction();
    void release_busy_count();
    void on_reported(const QString& filename);
    void on_worker_finished();
    bool eventFilter(QObject* watched, QEvent* event) override;

    std::unique_ptr<hrd::InstallRun> run_;
    bool extraction_completed_ = false;
    bool holds_busy_count_ = false;  // this card's run raised the busy count and has not given it back
    bool run_layout_ = false;
    unsigned run_number_ = 0;  // counts this card's runs; a late end of an earlier run is ignored
    bool delete_when_idle_ = false;
};
