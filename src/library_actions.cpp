/*
 * Runs the checks, repairs and uninstalls of products, each on its own thread, while the cards
 * stay with the window. A request passes can_start, start_job launches the work with plain copies
 * of what it needs, and the outcome is posted back to on_done, which shows it or starts the next
 * step. Thread and window share a Shared block: byte counts go one way, the stop flag the other.
 * The last completed check of a product is kept in records_ by title, and a repair works from it.
 * Repairs that wait for a check or a download are remembered by title too.
 */
#include "library_actions.h"

#include "config.h"
#include "core/app_rules.h"
#include "core/background_priority.h"
#include "core/figures.h"
#include "core/library_files.h"
#include "core/log.h"
#include "core/product_manifest.h"
#include "core/progress.h"
#include "run_settings.h"
#include "utils.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

using hrd::log;

namespace {

// Time between two looks at the running jobs' counters: 250 ms refreshes the cards four times a
// second, however often the threads update them.
constexpr int kFollowIntervalMs = 250;

// The manifest of the files in a product folder without reading them: enough
// to know what an uninstall removes when no list was kept.
hrd::Manifest listing_of(const QString& title, const QString& folder)
{
    hrd::Manifest manifest;
    manifest.product = title;
    manifest.source = hrd::Manifest::Source::Disk;
    // Hidden and system files are listed too, as the folder cannot be emptied while they remain.
    // Folders reached through links are not entered, so the listing stays inside the product
    // folder.
    QDirIterator it(folder, QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        it.next();
        hrd::ManifestFile file;
        file.path = base.relativeFilePath(it.filePath());
        file.link = it.fileInfo().isSymLink();
        // QFileInfo::size follows a link to its target, so a link is counted as 0 bytes; otherwise
        // its target's size would be added to what the uninstall says it frees.
        file.size = file.link ? 0 : it.fileInfo().size();
        manifest.files.push_back(file);
    }
    return manifest;
}

}  // namespace

// What a job's thread and the window share: its figures and its stop.
struct LibraryActions::Shared {
    hrd::VerifyProgress progress;
    // Written once by the job's thread and read by the timer. The start value is -1 and not 0,
    // because 0 is a real total (a manifest of empty files) while a negative one makes
    // follow_progress skip the job.
    std::atomic<int64_t> total_bytes{-1};  // known once the manifest is
    hrd::ArrivalMeter meter;               // the window's alone
};

// What a job's thread hands back.
struct LibraryActions::Outcome {
    // Left empty when a check or an uninstall plan could not get a list of files; on_done tests
    // this first and then shows `error` instead of the result.
    std::optional<hrd::Manifest> manifest;
    hrd::VerifyResult result;
    QString error;  // why nothing could be done
    // Repair
    int repaired = 0;
    QString why;  // what a repair could not do
    // Uninstall
    hrd::UninstallPlan plan;
    hrd::UninstallResult removed;
    QStringList deleted_archives;
};

namespace {

// What a job needs to know of a product, copied on the window's side before the thread starts. The
// threads work on this copy and do not touch the Product, which may be deleted while they run.
struct Place {
    QString title;
    QString folder;     // the product folder
    QString archives;   // its archives folder
    QStringList files;  // the catalogue's archive names
};

Place place_of(const Product* product)
{
    Place place;
    place.title = product->product_name;
    // The paths are made absolute here, so the thread does not depend on the current directory at
    // the time it uses them.
    place.folder = QFileInfo(product_folder(product->save_dir_path, product->product_name)).absoluteFilePath();
    place.archives = QFileInfo(archives_directory(product->save_dir_path)).absoluteFilePath();
    for (const hrd::FileEntry& f : product->files)
        place.files << f.filename;
    return place;
}

// The product's manifest: the one kept, or one made now (from the archives
// when all of them are on disk, else from the files in its folder), which is
// kept from now on. `listing_only`: when it would be made from the folder, it
// lists the files without reading them and is not kept (an uninstall needs no
// more).
std::optional<hrd::Manifest> manifest_for(const Place& place, bool listing_only, QString* error)
{
    const QString path = hrd::manifest_path(LibraryActions::manifests_folder(), place.title);
    QStringList archive_paths;
    for (const QString& name : place.files)
        archive_paths << place.archives + QLatin1Char('/') + name;
    if (!QFileInfo(place.folder).isDir()) {
        *error = QStringLiteral("its folder %1 is not there").arg(place.folder);
        return std::nullopt;
    }
    // A kept manifest is preferred even for a listing, since it knows the product's own files.
    // Without one, the archives are used if each is complete; with 2 of 3 complete, the folder is
    // listed and nothing is kept.
    if (listing_only && !QFileInfo::exists(path)) {
        // Starts false for a product without archive names: the loop would otherwise leave it
        // true, and a manifest would be sought in archives that do not exist.
        bool all_on_disk = !archive_paths.isEmpty();
        for (const QString& archive : archive_paths)
            all_on_disk = all_on_disk && hrd::archive_complete_on_disk(archive);
        if (!all_on_disk)
            return listing_of(place.title, place.folder);
    }
    QDir().mkpath(LibraryActions::manifests_folder());
    hrd::ProductManifest got = hrd::product_manifest(path, place.title, place.folder, archive_paths);
    // A note can come together with a manifest, so it is logged in either case; it becomes the
    // error only when there is no manifest.
    if (!got.note.isEmpty())
        log(QStringLiteral("Manifest of %1:").arg(place.title), got.note);
    if (!got.manifest)
        *error = got.note.isEmpty() ? QStringLiteral("no list of its files") : got.note;
    return got.manifest;
}

// Writes the plan's files again from the archives on disk, then reads them
// back: `out` tells what is still wrong after the repair.
void repair_files(const Place& place, const hrd::RepairPlan& plan, const hrd::VerifyResult& before,
                  const hrd::Manifest& manifest, const hrd::RepairOptions& options, LibraryActions::Outcome& out)
{
    QStringList attempted;
    QStringList whys;
    for (const hrd::RepairPlan::Unpack& unpack : plan.unpack) {
        // A stop leaves the remaining archives out of `attempted`, so their files stay in the
        // result as problems and a later repair takes them up.
        if (options.should_stop())
            break;
        QString why;
        if (!hrd::repair_from_archive(place.archives + QLatin1Char('/') + unpack.archive, place.folder, unpack.paths,
                                      &why, options))
            log(QStringLiteral("Repair of %1 from %2:").arg(place.title, unpack.archive), why);
        // Taken whether or not the call succeeded, so that a remark on a partly done archive
        // reaches the card as well.
        if (!why.isEmpty())
            whys << why;
        // Added even after a failure: some of the paths may have been written before it, and the
        // read-back below decides file by file.
        attempted << unpack.paths;
    }
    if (!plan.unrepairable.isEmpty())
        whys << QStringLiteral("%1 not known to come from an archive")
                    .arg(plan.unrepairable.size() == 1 ? QStringLiteral("1 file is")
                                                       : QStringLiteral("%1 files are").arg(plan.unrepairable.size()));
    // What was written is read back: the card tells what is still wrong.
    hrd::Manifest written;
    // A manifest cut down to the attempted files makes the read-back cost only those files and not
    // the whole product.
    written.product = manifest.product;
    for (const hrd::ManifestFile& file : manifest.files)
        if (attempted.contains(file.path))
            written.files.push_back(file);
    hrd::VerifyProgress check;
    const hrd::VerifyResult again = hrd::verify_product(place.folder, written, check);
    QSet<QString> still;
    for (const hrd::FileProblem& problem : again.problems)
        still.insert(problem.path);
    // The new result starts from the old one with its problems filtered: a problem stays if its
    // file was not attempted or still fails. With 5 problems, 3 attempted and 1 of these still
    // wrong, 2 + 1 = 3 stay and `repaired` is 5 - 3 = 2.
    out.result = before;
    out.result.problems.clear();
    for (const hrd::FileProblem& problem : before.problems)
        if (!attempted.contains(problem.path) || still.contains(problem.path))
            out.result.problems.push_back(problem);
    out.repaired = static_cast<int>(before.problems.size() - out.result.problems.size());
    out.manifest = manifest;
    out.why = whys.join(QStringLiteral("; "));
}

}  // namespace

// Questions go through ask_, which starts out as question_box, so the flows below do not depend on
// a message box. The timer is made here but stands still until start_job has a job to follow.
LibraryActions::LibraryActions(ProductHost* host, QWidget* dialog_parent)
    : host_(host), dialog_parent_(dialog_parent), ask_(&LibraryActions::question_box)
{
    timer_ = new QTimer(this);
    timer_->setInterval(kFollowIntervalMs);
    connect(timer_, &QTimer::timeout, this, &LibraryActions::follow_progress);
}

LibraryActions::~LibraryActions()
{
    // The flags are set for every job before the first join, so the threads wind down side by side
    // and not one after another. The join then waits for each; a removal under way does not look
    // at the flag and runs to its end.
    stop_all();
    for (auto& [id, job] : jobs_)
        if (job->thread.joinable())
            job->thread.join();
}

QString LibraryActions::manifests_folder()
{
    return hrd::manifest_folder(hrd::current_platform(), QDir::homePath(), qEnvironmentVariable("XDG_STATE_HOME"),
                                qEnvironmentVariable("LOCALAPPDATA"));
}

// Shows a modal question and returns true only when the action button was pressed. Cancel is both
// the default and the escape button, so Return, Esc or closing the box agree to nothing.
bool LibraryActions::question_box(QWidget* parent, const QString& title, const QString& text, const QString& action)
{
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);  // archive and product names are the service's text
    QPushButton* act = box.addButton(action, QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == act;
}

// Ties a card to this object: its requests start jobs, and the end of its runs updates the records
// and continues a waiting repair. To be called once for each product, as a second call would
// connect the signals twice.
void LibraryActions::attach(Product* product)
{
    connect(product, &Product::care_requested, this, [this](Product* p, Product::Care what) {
        switch (what) {
        case Product::Care::Verify:
            verify(p);
            break;
        case Product::Care::Repair:
            repair(p);
            break;
        case Product::Care::Uninstall:
            uninstall(p);
            break;
        }
    });
    connect(product, &Product::run_concluded, this,
            [this](Product* p, RunOutcome outcome, const QString&, const QString&) { on_run_concluded(p, outcome); });
    // A product that goes stops its check; the result finds no card.
    connect(product, &QObject::destroyed, this, [this](QObject* gone) {
        // The job's guarded pointer may already be cleared when destroyed() arrives, so a null
        // pointer counts as gone too. The job itself stays in jobs_ until its thread posts, and
        // on_done joins it there.
        for (auto& [id, job] : jobs_)
            if (job->product.isNull() || job->product.data() == gone)
                job->shared->progress.stop = true;
    });
}

// A product is busy from start_job until on_done takes its job out of jobs_, which also covers the
// time its outcome waits in the event queue.
bool LibraryActions::busy(const Product* product) const
{
    for (const auto& [id, job] : jobs_)
        if (job->product == product)
            return true;
    return false;
}

// The gate for work asked for from outside: one job per product, and only in the Installed or
// UpdateReady state. A null or busy product is refused silently; a wrong state is logged.
bool LibraryActions::can_start(Product* product) const
{
    if (!product || busy(product))
        return false;
    const hrd::CardState state = product->state();
    if (state != hrd::CardState::Installed && state != hrd::CardState::UpdateReady) {
        log(QStringLiteral("%1 is not installed and idle: nothing to check").arg(product->product_name));
        return false;
    }
    return true;
}

// Puts the card into its busy look, starts the thread and files the job under a new id. It must
// run on this object's own thread: the outcome is delivered through that thread's event loop, so
// on_done cannot look for the id before it is in jobs_. The returned reference stays good until
// on_done removes the job, since jobs_ holds a pointer to it.
LibraryActions::Job& LibraryActions::start_job(Product* product, Kind kind, const QString& bar_text,
                                               std::function<void(Shared&, Outcome&)> work)
{
    auto job = std::make_unique<Job>();
    job->id = next_id_++;
    job->kind = kind;
    job->product = product;
    job->title = product->product_name;
    job->shared = std::make_shared<Shared>();
    // The card's stop button holds the Shared block and not the job, so pressing it stays valid
    // even after the job has been removed.
    product->begin_care(bar_text, [shared = job->shared] { shared->progress.stop = true; });

    // The thread posts its outcome to this object; the destructor joins it
    // first, so the object is there whenever the post is delivered.
    const int id = job->id;
    // The background setting is read here, on the window's side, while the priority is lowered
    // inside the thread, because that call acts on the thread that makes it.
    job->thread =
        std::thread([this, id, shared = job->shared, work = std::move(work), background = install_in_background()] {
            if (background) {
                const QStringList failed = hrd::lower_current_thread_priority();
                if (!failed.isEmpty())
                    log(QStringLiteral("Could not lower the priority of a check:"), failed.join(QStringLiteral("; ")));
            }
            // Shared ownership lets the outcome outlive the thread: the posted call carries it to
            // on_done, and the thread does not write to it after posting.
            auto outcome = std::make_shared<Outcome>();
            work(*shared, *outcome);
            QMetaObject::invokeMethod(
                this, [this, id, outcome] { on_done(id, outcome); }, Qt::QueuedConnection);
        });
    Job& placed = *job;
    jobs_.emplace(id, std::move(job));
    if (!timer_->isActive())
        timer_->start();
    return placed;
}

// The timer's tick: reads the counters of running checks and passes them to the card and the
// progress page. Repairs and uninstalls have no byte figures here and keep the text they began
// with.
void LibraryActions::follow_progress()
{
    const qint64 now = host_->services().clock();
    for (auto& [id, job] : jobs_) {
        Product* product = job->product;
        if (!product || job->kind != Kind::Verify)
            continue;
        Shared& shared = *job->shared;
        const int64_t total = shared.total_bytes;
        if (total < 0)
            continue;  // the manifest is still being read or made
        const int64_t done = shared.progress.bytes_done;
        shared.meter.report(job->row_key, done, now);
        const int percent = hrd::whole_percent(done, total);
        product->show_care_progress(percent, QStringLiteral("Verifying %1% done").arg(percent),
                                    hrd::download_figures(done, total, shared.meter.speed(now)));
        // The same figures go to the product's row on the progress page through the signals that
        // downloads use, with "v" marking the row as a check.
        if (!job->row_key.isEmpty()) {
            emit product->worker_signals()->progress(
                hrd::ProgressEvent{QStringLiteral("v"), static_cast<double>(percent), false, job->row_key});
            emit product->worker_signals()->row_bytes(job->row_key, done, total);
        }
    }
    // The timer ends itself on the first tick without jobs; start_job starts it again.
    if (jobs_.empty())
        timer_->stop();
}

// ---- verify -----------------------------------------------------------------

void LibraryActions::verify(Product* product)
{
    if (!can_start(product))
        return;
    log(QStringLiteral("Verifying"), product->product_name);
    // Everything the thread needs is copied now; the lambda below captures the copy and not the
    // product.
    const Place place = place_of(product);
    // A row on the progress page, like a download's.
    const QString key = hrd::verify_key(place.title);
    hrd::ProgressTable& table = host_->progress_table();
    hrd::ProgressRow row;
    row.name = place.title;
    row.type = QStringLiteral("v");
    row.product = place.title;
    // The run and its row exist before the thread starts, so the first progress signal already
    // finds the row for its key.
    row.run = host_->begin_run(product, {key});
    table.insert(key, row);
    host_->populate_progress();

    Job& job =
        start_job(product, Kind::Verify, QStringLiteral("Verifying 0% done"), [place](Shared& shared, Outcome& out) {
            out.manifest = manifest_for(place, false, &out.error);
            if (!out.manifest)
                return;
            // Publishing the total is what lets follow_progress begin to show figures; until then
            // the card stays at 0%.
            shared.total_bytes = out.manifest->total_size();
            out.result = hrd::verify_product(place.folder, *out.manifest, shared.progress);
        });
    // Setting the key after the thread has started is early enough: the timer and on_done, which
    // read it, run from this thread's event loop and cannot come in between.
    job.row_key = key;
}

void LibraryActions::verify_all(const QList<Product*>& products)
{
    // Products already waiting are not added twice. If a check of the series is running, the new
    // ones are just queued and on_done reaches them when that check ends.
    for (Product* product : products)
        if (product
            && (product->state() == hrd::CardState::Installed || product->state() == hrd::CardState::UpdateReady)
            && !verify_queue_.contains(product))
            verify_queue_.append(product);
    log(QStringLiteral("Verifying all installed products:"), verify_queue_.size());
    if (!verify_all_current_)
        verify_next();
}

// Starts the first queued product that can still be checked and leaves the rest for the end of
// that check. With A, B and C queued and A deleted or busy by now, A is dropped and B starts.
void LibraryActions::verify_next()
{
    verify_all_current_ = nullptr;
    while (!verify_queue_.isEmpty()) {
        // A guarded pointer, because a product may be deleted while it waits in the queue.
        QPointer<Product> next = verify_queue_.takeFirst();
        if (next && can_start(next)) {
            verify_all_current_ = next;
            verify(next);
            return;
        }
    }
}

// ---- repair -----------------------------------------------------------------

void LibraryActions::repair(Product* product)
{
    if (!can_start(product))
        return;
    // A repair needs the list of problems from a completed check. The record may also be there
    // with no problems left, after a clean check or a full repair, and then the files are read
    // again too.
    const auto record = records_.find(product->product_name);
    if (record == records_.end() || record->second.result.problems.empty()) {
        // Nothing known to be wrong: the files are checked first, and what
        // the check finds is repaired.
        repair_after_check_.insert(product->product_name);
        verify(product);
        return;
    }
    run_repair(product, record->second);
}

// Plans the repair of a record's problems and either starts it or first fetches the archives it
// lacks. It is reached from repair(), after a check that found damage, and again when the download
// is done, so it works out everything anew from the disk each time.
void LibraryActions::run_repair(Product* product, const Record& record)
{
    const Place place = place_of(product);
    if (record.result.problems.empty()) {
        product->end_care(hrd::verify_line(record.result), false);
        return;
    }
    const hrd::ProductArchives archives = hrd::product_archives(place.files);
    // An archive counts as present only when it is complete; one partly downloaded is left out, so
    // the plan treats it as missing.
    QSet<QString> on_disk;
    for (const QString& name : place.files)
        if (hrd::archive_complete_on_disk(place.archives + QLatin1Char('/') + name))
            on_disk.insert(name);
    const hrd::RepairPlan plan = hrd::plan_repair(record.manifest, record.result.problems, archives.volumes, on_disk);
    // On a refusal nothing has been started or remembered, and the record stays, so the same
    // repair can be asked for again.
    if (plan.needs_consent()) {
        // Nothing is downloaded before the customer agrees.
        const QString question = hrd::repair_question(plan);
        log(question);
        if (!ask_(dialog_parent_, QStringLiteral("Repair %1").arg(place.title), question,
                  QStringLiteral("Download and Repair"))) {
            log(QStringLiteral("The repair of %1 was not started").arg(place.title));
            return;
        }
        // The archives come through a run like any download; the repair
        // goes on once they are on disk.
        repair_after_download_.insert(place.title);
        product->fetch_archives(plan.downloads);
        return;
    }
    log(QStringLiteral("Repairing %1: %2 files").arg(place.title).arg(record.result.problems.size()));
    hrd::RepairOptions options;
    options.embedded_unar = bundled_program_path(QStringLiteral("./unar"));
    options.background = install_in_background();
    // The problems and the manifest are captured as copies, because records_ may change on the
    // window's side while the thread runs.
    start_job(product, Kind::Repair, QStringLiteral("Repairing"),
              [place, plan, before = record.result, manifest = record.manifest, options](Shared& shared,
                                                                                         Outcome& out) mutable {
                  // The stop test is filled in here because the Shared block first exists inside
                  // the job. Holding it by reference is sound: the thread owns a share of it until
                  // the work has returned.
                  options.should_stop = [&shared] { return shared.progress.stop.load(); };
                  repair_files(place, plan, before, manifest, options, out);
              });
}

// Continues a repair that waited for its archives. The mark is taken away before run_repair is
// called, since run_repair sets it again if something still has to be downloaded.
void LibraryActions::on_run_concluded(Product* product, RunOutcome outcome)
{
    const QString title = product->product_name;
    if (outcome == RunOutcome::Installed)
        records_.erase(title);  // installed again: what the last check found is no more
    if (!repair_after_download_.contains(title))
        return;
    if (outcome == RunOutcome::Downloaded) {
        repair_after_download_.remove(title);
        const auto record = records_.find(title);
        if (record != records_.end() && can_start(product))
            run_repair(product, record->second);
        return;
    }
    // A full install has written the files anew, so the waiting repair is dropped along with the
    // record.
    if (outcome == RunOutcome::Installed)
        repair_after_download_.remove(title);
    // Stopped or cancelled: Resume fetches the rest, and the repair follows.
}

// ---- uninstall --------------------------------------------------------------

void LibraryActions::uninstall(Product* product)
{
    // An uninstall takes two jobs: the first only plans, so that the question can name the space
    // freed, and the second removes files after the answer. Nothing is deleted before
    // ask_uninstall gets a yes.
    if (!can_start(product))
        return;
    const Place place = place_of(product);
    start_job(product, Kind::PlanUninstall, QStringLiteral("Uninstalling"), [place](Shared&, Outcome& out) {
        out.manifest = manifest_for(place, true, &out.error);
        if (out.manifest)
            out.plan = hrd::plan_uninstall(place.folder, *out.manifest);
    });
}

// Called by on_done with a plan whose manifest is present, which it has checked. The manifest's
// source goes into the question because a plan may rest on a mere folder listing, which can
// include files the customer put there.
void LibraryActions::ask_uninstall(Product* product, const std::shared_ptr<Outcome>& planned)
{
    const Place place = place_of(product);
    const QString question = hrd::uninstall_ask(place.title, planned->plan.bytes_freed, planned->manifest->source);
    if (!ask_(dialog_parent_, QStringLiteral("Uninstall %1").arg(place.title), question, QStringLiteral("Uninstall"))) {
        // After a refusal the card must be released here, since no second job follows whose end
        // would do it; finished tells listeners that this request is over.
        product->end_care(QString(), false);
        emit finished(product);
        return;
    }
    log(QStringLiteral("Uninstalling %1: %2 files").arg(place.title).arg(planned->plan.files.size()));
    const hrd::UninstallPlan plan = planned->plan;
    auto settings = open_settings();
    // The setting is read on the window's side and captured as a plain bool, so a change made
    // while files are being removed has no effect on this uninstall.
    const bool delete_archives = setting_del_archives(*settings);
    start_job(product, Kind::Uninstall, QStringLiteral("Uninstalling"),
              [place, plan, delete_archives](Shared&, Outcome& out) {
                  out.removed = hrd::uninstall(place.folder, plan);
                  for (const QString& failure : out.removed.failed)
                      log(QStringLiteral("Cannot remove"), failure);
                  if (!out.removed.kept_folders.isEmpty())
                      log(QStringLiteral("Kept folders of %1 (other files are in them):").arg(place.title),
                          out.removed.kept_folders);
                  // The catalogue's names are removed one by one and not the folder itself, so
                  // other files in the archives folder stay.
                  if (delete_archives) {
                      for (const QString& name : place.files) {
                          const QString path = place.archives + QLatin1Char('/') + name;
                          if (QFileInfo(path).isFile() && QFile::remove(path))
                              out.deleted_archives << name;
                          // Done even when no archive was there to delete, so that a record of a
                          // partial download does not stay behind alone.
                          hrd::remove_partial_record(path);
                      }
                  }
                  // The list goes with the files it lists; one kept for files that
                  // could not be removed still tells what they are.
                  if (out.removed.failed.isEmpty())
                      QFile::remove(hrd::manifest_path(LibraryActions::manifests_folder(), place.title));
              });
}

// ---- results ----------------------------------------------------------------

void LibraryActions::on_done(int id, const std::shared_ptr<Outcome>& outcome)
{
    // Takes the job out of jobs_ before acting on its outcome, so busy() is already false when a
    // follow-up job starts or a listener of finished asks. The product may have been deleted
    // meanwhile: then the pointer is null, and the outcome is still logged and recorded, but shown
    // on no card.
    const auto found = jobs_.find(id);
    if (found == jobs_.end())
        return;
    std::unique_ptr<Job> job = std::move(found->second);
    jobs_.erase(found);
    if (job->thread.joinable())
        job->thread.join();  // it has posted this outcome: the join is immediate
    Product* product = job->product;
    const Outcome& out = *outcome;

    switch (job->kind) {
    case Kind::Verify: {
        // The row gets last figures of its own, as the final timer tick may have come well before
        // the end. A stopped check keeps the percentage it reached; otherwise the row is set to
        // 100.
        if (product && !job->row_key.isEmpty()) {
            const int64_t total = out.manifest ? out.manifest->total_size() : 0;
            emit product->worker_signals()->row_bytes(job->row_key, job->shared->progress.bytes_done, total);
            emit product->worker_signals()->progress(hrd::ProgressEvent{
                QStringLiteral("v"),
                out.result.stopped ? static_cast<double>(hrd::whole_percent(job->shared->progress.bytes_done, total))
                                   : 100.0,
                false, job->row_key});
            emit product->worker_signals()->finished(job->row_key);
        }
        if (!out.manifest) {
            log(QStringLiteral("Cannot check %1: %2").arg(job->title, out.error));
            // The repair that waited for this check is forgotten, or a later plain check would
            // start it unasked.
            repair_after_check_.remove(job->title);
            if (product)
                product->end_care(QStringLiteral("Cannot check its files: %1").arg(out.error), false);
            break;
        }
        const QString line = hrd::check_line(out.result, *out.manifest);
        log(job->title + QStringLiteral(":"), line);
        for (const hrd::FileProblem& problem : out.result.problems)
            log(QStringLiteral("Missing or damaged in %1:").arg(job->title), problem.path);
        const bool damaged = !out.result.problems.empty();
        // A stopped check has not read every file, so it does not replace the record of the last
        // completed one.
        if (!out.result.stopped)
            records_[job->title] = Record{*out.manifest, out.result};
        if (!product)
            break;
        product->end_care(line, damaged);
        // The removal stands first in the condition so that the mark is used up in any case, also
        // when the check was clean or was stopped.
        if (repair_after_check_.remove(job->title) && damaged && !out.result.stopped) {
            run_repair(product, records_[job->title]);
            return;  // the repair's end tells
        }
        break;
    }
    case Kind::Repair: {
        // The manifest in the record stays and only the result is replaced, so a further repair
        // deals with just the problems that are left.
        Record& record = records_[job->title];
        record.result = out.result;
        const QString line = hrd::repair_line(out.repaired, out.result, out.why);
        log(job->title + QStringLiteral(":"), line);
        if (product)
            product->end_care(line, !out.result.problems.empty());
        break;
    }
    case Kind::PlanUninstall:
        if (!out.manifest) {
            log(QStringLiteral("Cannot uninstall %1: %2").arg(job->title, out.error));
            if (product)
                product->end_care(QStringLiteral("Cannot uninstall: %1").arg(out.error), false);
            break;
        }
        // Without a card there is nobody to ask, so the plan is dropped and no file is removed.
        if (product) {
            ask_uninstall(product, outcome);
            return;  // the question, then the uninstall itself, tell
        }
        break;
    case Kind::Uninstall:
        // The record described files that have now been removed; a later install under the same
        // title must not be repaired from it.
        records_.erase(job->title);
        log(QStringLiteral("Uninstalled %1: %2 files, %3 freed")
                .arg(job->title)
                .arg(out.removed.files_removed)
                .arg(hrd::format_size(out.removed.bytes_freed)));
        if (!out.deleted_archives.isEmpty())
            log(QStringLiteral("Deleted the archives of"), job->title, out.deleted_archives);
        if (product) {
            product->end_care(hrd::uninstall_line(static_cast<int>(out.removed.failed.size())), false);
            product->mark_uninstalled();
        }
        break;
    }
    if (product)
        emit finished(product);
    // Moves the series on when the check that ended was its current one. Checks started singly
    // from a card do not advance the queue.
    if (job->kind == Kind::Verify && verify_all_current_ == product)
        verify_next();
}

// Asks the jobs to stop without waiting for them; their outcomes still arrive in on_done. The
// queue is emptied first, so the end of the current check does not start another.
void LibraryActions::stop_all()
{
    verify_queue_.clear();
    for (auto& [id, job] : jobs_)
        job->shared->progress.stop = true;
}
