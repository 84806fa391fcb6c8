#pragma once

// Looking after installed products from their cards: Verify (every file read
// and compared with the product's manifest), Repair (the damaged files
// unpacked again from the archives on disk, after asking before any archive
// is downloaded again) and Uninstall (the manifest's files removed, after
// asking). The reading and writing happen on a thread of their own per
// product, at a lowered CPU and I/O priority; the window only follows their
// figures and takes their results. While one of them works on a product its
// card shows a run's looks (a bar, the figures, Cancel) and no run of the
// product starts.
//
// A product installed before manifests were kept gets one the first time it
// is needed: from its archives when they are all on disk, else from the files
// in its folder (said on the card: damage done before that cannot be seen).

#include "core/library_care.h"
#include "core/manifest.h"
#include "core/verify.h"
#include "product.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>

class QTimer;
class QWidget;

class LibraryActions : public QObject {
    Q_OBJECT

public:
    // `host` holds the progress table and page; questions open over `dialog_parent`.
    LibraryActions(ProductHost* host, QWidget* dialog_parent);
    ~LibraryActions() override;

    // The question before a repair downloads or an uninstall removes:
    // (parent, window title, text, action) -> true when `action` was chosen.
    // By default a question box whose buttons are `action` and "Cancel" (the
    // default); tests answer it.
    using Ask = std::function<bool(QWidget*, const QString&, const QString&, const QString&)>;
    void set_ask(Ask ask) { ask_ = std::move(ask); }
    static bool question_box(QWidget* parent, const QString& title, const QString& text, const QString& action);

    // The card's menu reaches these through Product::care_requested.
    void attach(Product* product);
    void verify(Product* product);
    void repair(Product* product);
    void uninstall(Product* product);
    // Verifies the installed products one after another.
    void verify_all(const QList<Product*>& products);
    // Stops every check, repair and uninstall under way (logout, close).
    void stop_all();

    bool busy(const Product* product) const;
    // Products still waiting in a "Verify all".
    int queued() const { return verify_queue_.size(); }

    // Where the manifests are kept (see hrd::manifest_folder).
    static QString manifests_folder();

    // What a job's thread hands back (defined with the jobs).
    struct Outcome;

signals:
    // A check, repair or uninstall of the product ended (whatever its result).
    void finished(Product* product);

private:
    enum class Kind { Verify, Repair, PlanUninstall, Uninstall };
    struct Shared;
    struct Job {
        int id = 0;
        Kind kind = Kind::Verify;
        QPointer<Product> product;
        QString title;
        QString row_key;  // its row on the progress page; empty when none
        std::shared_ptr<Shared> shared;
        std::thread thread;
    };
    // What the last check of a product found (a repair works from it).
    struct Record {
        hrd::Manifest manifest;
        hrd::VerifyResult result;
    };

    bool can_start(Product* product) const;
    Job& start_job(Product* product, Kind kind, const QString& bar_text, std::function<void(Shared&, Outcome&)> work);
    void on_done(int id, const std::shared_ptr<Outcome>& outcome);
    void follow_progress();
    void verify_next();
    void run_repair(Product* product, const Record& record);
    void on_run_concluded(Product* product, RunOutcome outcome);
    void ask_uninstall(Product* product, const std::shared_ptr<Outcome>& outcome);

    ProductHost* host_ = nullptr;
    QPointer<QWidget> dialog_parent_;
    Ask ask_;
    std::map<int, std::unique_ptr<Job>> jobs_;
    int next_id_ = 1;
    std::map<QString, Record> records_;      // product title -> its last check
    QSet<QString> repair_after_check_;       // repair once the check under way has ended
    QSet<QString> repair_after_download_;    // repair once the archives it asked for are on disk
    QList<QPointer<Product>> verify_queue_;  // "Verify all"
    QPointer<Product> verify_all_current_;
    QTimer* timer_ = nullptr;
};
