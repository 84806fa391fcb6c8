/*
 * Puts one seed through a simulated life of the runner program: a drawn plan sets up a local
 * service, a limited disk and a job file, and the runner is then started as a child process on
 * them. Each run is framed by a snapshot before it and checks after it, which add violations to
 * one result. Runs with faults repeat for as long as a planned kill hits; then the faults are
 * cleared and a last clean run has to succeed. The request hook and the runs share the served
 * versions and change counts under a mutex, while a second mutex keeps the orphan reaper away from
 * runners.
 */
#include "simulation.h"

#include "disk.h"
#include "engine_adapter.h"
#include "plan.h"
#include "versions.h"

#include "demo/demo_service.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace hrd::sim {

namespace {

constexpr int kGraceMs = 1000;  // how long a process of a killed runner may take to die with it
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlowness = 2.5;  // a runner built with the address sanitizer is this much slower
#else
constexpr double kSlowness = 1;
#endif

// ---- processes ----------------------------------------------------------

// Runner processes alive or not yet waited for: the orphan reaper leaves them to their seeds.
std::mutex g_runners_mutex;
std::set<pid_t> g_runners;

// A failed spawn leaves both fields at -1. Otherwise the caller owns both: the pid has to be
// waited for and taken out of g_runners, and the descriptor closed, as run_once does.
struct Child {
    pid_t pid = -1;
    int out = -1;  // standard output and error, merged
};

// Starts the program with the environment plus `extra` ("NAME=value"); its
// output comes through one pipe.
Child spawn(const QString& program, const QStringList& args, const QStringList& extra)
{
    int pipe_fds[2];
    // Both ends close on exec, so a runner started at the same moment by another thread does not
    // inherit this pipe. The copies that dup2 makes at 1 and 2 do not carry the flag and stay open
    // in the runner.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);

    std::vector<QByteArray> strings;
    // The names keep their '=' so that only a whole name matches: "HOME=/x" gives "HOME=", which
    // drops an inherited "HOME=/root" but keeps "HOMEDIR=/y". Without this the runner could see
    // two values for one name.
    QStringList names;
    for (const QString& e : extra)
        names << e.section(QLatin1Char('='), 0, 0) + QLatin1Char('=');
    for (char** e = environ; *e; ++e) {
        const QString entry = QString::fromLocal8Bit(*e);
        if (std::none_of(names.begin(), names.end(), [&](const QString& n) { return entry.startsWith(n); }))
            strings.push_back(*e);
    }
    for (const QString& e : extra)
        strings.push_back(e.toLocal8Bit());
    // The pointers borrow the buffers of `strings`, which has to stay unchanged until posix_spawn
    // has returned. The same holds for argv and `arg_strings`; the null pointer ends each array.
    std::vector<char*> env;
    env.reserve(strings.size() + 1);
    for (QByteArray& s : strings)
        env.push_back(s.data());
    env.push_back(nullptr);
    std::vector<QByteArray> arg_strings{QFile::encodeName(program)};
    for (const QString& a : args)
        arg_strings.push_back(QFile::encodeName(a));
    std::vector<char*> argv;
    argv.reserve(arg_strings.size() + 1);
    for (QByteArray& s : arg_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    Child child;
    {
        // The lock spans the spawn and the insert. A runner that ended at once would otherwise be
        // a zombie child not yet in g_runners, and reap_orphans could take its exit status away
        // from its seed.
        std::lock_guard<std::mutex> lock(g_runners_mutex);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so the program has to be given as a path.
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) == 0) {
            child.pid = pid;
            g_runners.insert(pid);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its copy of the write end, so that the pipe can reach its end once the
    // processes writing to it are gone.
    close(pipe_fds[1]);
    if (child.pid < 0) {
        close(pipe_fds[0]);
        return {};
    }
    // Reads must not block: run_once drains the pipe until nothing is left and then goes on to
    // look at kills, the outage and the time bound.
    fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
    child.out = pipe_fds[0];
    return child;
}

// True when the process has a child of its own (its threads' children, from /proc).
bool has_child(pid_t pid)
{
    // The kernel lists children per thread, so one started by a worker thread shows up under that
    // thread alone. For a process that is gone the list is empty and the answer is false.
    const QStringList threads =
        QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& tid : threads) {
        QFile f(QStringLiteral("/proc/%1/task/%2/children").arg(pid).arg(tid));
        if (f.open(QIODevice::ReadOnly) && !f.readAll().trimmed().isEmpty())
            return true;
    }
    return false;
}

// Waits for a runner; its exit code, or -signal.
int reap(pid_t pid)
{
    int status = 0;
    // A wait broken off by a signal is repeated; otherwise status would still be 0 and read as a
    // normal exit with code 0.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(g_runners_mutex);
        // Erased after the wait, not before: until it is waited for, the dead runner is a zombie
        // child that reap_orphans would collect if it were not in the set.
        g_runners.erase(pid);
    }
    if (WIFSIGNALED(status))
        return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Empty when the entry cannot be read, which is normal here: a process can end between being
// listed and being read. Callers take empty as "nothing known".
QByteArray read_proc(pid_t pid, const char* what)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(what)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The state letter and parent of a process from /proc/<pid>/stat.
bool proc_stat(pid_t pid, char& state, pid_t& parent)
{
    const QByteArray stat = read_proc(pid, "stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one. "42 (a) b) S 7 ..." leaves "S 7 ...", which is state S and parent
    // 7.
    const int close_paren = stat.lastIndexOf(')');
    if (close_paren < 0)
        return false;
    const QList<QByteArray> fields = stat.mid(close_paren + 2).split(' ');
    // On failure the outputs keep what the caller put in them; end_leftovers relies on that for
    // its '?' state.
    if (fields.size() < 2 || fields[0].isEmpty())
        return false;
    state = fields[0][0];
    parent = static_cast<pid_t>(fields[1].toInt());
    return true;
}

// True when SIGKILL is on its way to the process (it dies with its parent,
// only later than the parent on a busy machine).
bool being_killed(pid_t pid)
{
    for (const QByteArray& line : read_proc(pid, "status").split('\n')) {
        if (!line.startsWith("SigPnd:") && !line.startsWith("ShdPnd:"))
            continue;
        bool ok = false;
        // The mask is hexadecimal with signal n at bit n-1. SIGKILL is 9, so a line ending in 0100
        // has it pending. SigPnd covers the thread, ShdPnd the whole process, and either one will
        // do.
        const qulonglong pending = line.mid(7).trimmed().toULongLong(&ok, 16);
        if (ok && (pending & (1ULL << (SIGKILL - 1))))
            return true;
    }
    return false;
}

// Living processes whose environment carries `marker` (what every process a
// runner starts inherits), those being killed left out.
std::vector<pid_t> marked_processes(const QByteArray& marker)
{
    std::vector<pid_t> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : entries) {
        bool numeric = false;
        const pid_t pid = static_cast<pid_t>(name.toInt(&numeric));
        if (!numeric || pid == getpid())
            continue;
        char state = 0;
        pid_t parent = 0;
        // A zombie or dead process has already ended and merely waits to be collected, so it does
        // not count as left behind.
        if (!proc_stat(pid, state, parent) || state == 'Z' || state == 'X')
            continue;
        // The environment is split at its zero bytes and whole entries are compared, so the marker
        // of seed 1 does not match seed 12, as a search for a substring would. A process whose
        // environment cannot be read gives no match.
        if (read_proc(pid, "environ").split('\0').contains(marker) && !being_killed(pid))
            found.push_back(pid);
    }
    return found;
}

// Reaps the orphans that ended here (this process is their subreaper), never a runner.
void reap_orphans()
{
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Held for the whole scan, so that no runner can be started or dropped from g_runners between
    // the look at its parent and the look into the set.
    std::lock_guard<std::mutex> lock(g_runners_mutex);
    for (const QString& name : entries) {
        bool numeric = false;
        const pid_t pid = static_cast<pid_t>(name.toInt(&numeric));
        char state = 0;
        pid_t parent = 0;
        if (!numeric || !proc_stat(pid, state, parent) || parent != getpid() || g_runners.count(pid))
            continue;
        // Just this one zombie is collected, by its pid. Waiting for any child would also swallow
        // the exit status of runners that other seeds are waiting for.
        if (state == 'Z')
            waitpid(pid, nullptr, WNOHANG);
    }
}

// The processes a runner left behind: those still alive after the grace
// period are told (by their command line) and killed.
QStringList end_leftovers(const QByteArray& marker)
{
    QElapsedTimer waited;
    waited.start();
    // Looks again every 20 ms until nothing carries the marker or the grace period is over, so a
    // process that dies a little after its runner is not reported. Orphans are reaped before each
    // new look.
    std::vector<pid_t> left = marked_processes(marker);
    while (!left.empty() && waited.elapsed() < kGraceMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reap_orphans();
        left = marked_processes(marker);
    }
    QStringList named;
    for (const pid_t pid : left) {
        QByteArray command = read_proc(pid, "cmdline");
        command.replace('\0', ' ');
        char state = '?';
        pid_t parent = 0;
        // The result is ignored on purpose of the report: a process that has gone by now is still
        // named, with '?' as its state.
        proc_stat(pid, state, parent);
        named << QStringLiteral("%1 (pid %2, state %3, waiting in %4)")
                     .arg(QString::fromLocal8Bit(command.trimmed()))
                     .arg(pid)
                     .arg(QLatin1Char(state))
                     .arg(QString::fromLatin1(read_proc(pid, "wchan")));
        // Its kernel stack, where readable, tells which call it waits in.
        const QByteArray stack = read_proc(pid, "stack").trimmed();
        if (!stack.isEmpty())
            named.last() += QStringLiteral(" [%1]").arg(
                QString::fromLatin1(stack).replace(QLatin1Char('\n'), QStringLiteral(" < ")));
        kill(pid, SIGKILL);
    }
    // Gives the kills up to half a second (50 times 10 ms) to show, since run_and_check reads the
    // content folder right afterwards and a process still writing would blur that picture.
    for (int i = 0; i < 50 && !marked_processes(marker).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reap_orphans();
    return named;
}

// ---- the content folder ---------------------------------------------------

Tree read_tree(const QString& root)
{
    Tree tree;
    // Hidden entries are included, and on Unix the System flag brings in broken symlinks. The
    // iterator does not follow links to folders, so a link appears as one entry and its target is
    // not walked.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        Node node;
        // The link test comes first because isDir() follows links: a link to a folder is noted as
        // a link, not as a folder. The bytes of links, folders and unreadable files stay empty.
        node.link = info.isSymLink();
        node.dir = !node.link && info.isDir();
        if (!node.dir && !node.link) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                node.bytes = f.readAll();
        }
        // Keys are relative to the root, for example "Archives/a.rar", which is the form begin_run
        // looks files up by.
        tree[QDir(root).relativeFilePath(path)] = node;
    }
    return tree;
}

// ---- one seed ---------------------------------------------------------------

struct RunPlan {
    // Counts from 0 and matters for runs with faults; the clean run is named without it.
    int index = 0;
    bool clean = false;
    // This and the outage point into the seed's plan and are null when the run has none. The plan
    // must not be redrawn while a RunPlan is in use.
    const KillPlan* kill = nullptr;
    const OutagePlan* outage = nullptr;
    double bound_seconds = 0;
};

// Good for one call of run() or describe(): the totals, the change versions and the result add up
// over a call and are not reset. run() works through prepare, the faulty runs, clear_faults and
// the clean run, in that order, each step building on what the one before left in the members.
class Seed {
public:
    Seed(uint64_t seed, const SeedOptions& options) : seed_(seed), options_(options) {}

    SeedResult run();
    // The plan alone, drawn in a scratch folder that is removed again.
    QStringList describe();

private:
    struct Start;
    // Takes the picture a run is later judged against. It has to be called right before that run,
    // as it also empties the count of changes made during a run.
    Start begin_run();
    // Runs the program once and checks the run against what it started from.
    RunOutcome run_and_check(const RunPlan& run, const Start& start, QStringList& log);
    // The vendor's last changes made, every fault gone; false when the service cannot serve again.
    bool clear_faults();
    // The plan, its archives' versions, the faults for their sizes.
    bool draw(QString& error);
    // Makes the folders, the plan, the service, the disk and the job file. On false, `error` tells
    // why and no run may follow.
    bool prepare(QString& error);
    // Starts the runner, follows its output and applies the planned kill and outage; it judges
    // nothing itself.
    RunOutcome run_once(const RunPlan& run, QStringList& log);
    // What the disk refused during a run: writes for lack of space, and the
    // reads and opens the machine failed on purpose.
    struct Refusals {
        int64_t writes = 0;
        int64_t machine = 0;
    };
    void check_run(const RunPlan& run, const RunOutcome& outcome, const Tree& before, const Tree& after,
                   const std::map<QString, int>& reports, int64_t fetched, Refusals refusals,
                   const std::set<QString>& complete_at_start, const std::set<QString>& absent_at_start,
                   bool size_known);
    // The vendor makes the plan's change `index`: the server has its version
    // from now on (a change drawn for a request that never came is passed over).
    void apply_change(size_t index);
    void note(const QString& run_name, const std::vector<Violation>& found);
    // Writes outside the content folder since the last call.
    void note_outside(const QString& run_name);
    std::map<QString, int> report_counts() const;
    QString key_of(const QString& file) const { return QStringLiteral("k%1-%2").arg(seed_).arg(file); }
    double bound_for(bool clean) const;

    uint64_t seed_;
    SeedOptions options_;
    SeedResult result_;
    // The runs and the request hook read it; draw() is what fills it.
    Plan plan_;
    Served served_;
    QString dir_;
    QString content_;
    QString manifests_;  // the program's state folder's manifests, off the simulated disk
    QString served_dir_;
    std::unique_ptr<demo::DemoService> service_;
    SimulatedDisk disk_;
    // An environment entry naming this process and the seed. run_once hands it to the runner,
    // whose children inherit it, and end_leftovers finds them by it.
    QByteArray marker_;
    // Taken where the request hook and the runs meet: over changed_in_run_, validator_changes_ and
    // the current versions in served_. It is not recursive, so it must not be held when calling
    // apply_change.
    std::mutex changes_mutex_;
    std::map<int, int> changed_in_run_;  // archive -> changes applied during the current run
    std::set<int> validator_changes_;    // archives whose validators changed without their bytes
    std::atomic<bool> missing_version_{false};
    // Runs parallel to plan_.changes: entry i belongs to change i.
    std::vector<int> change_version_;  // the version each change of the plan brings
    int64_t downloads_ = 0;            // every archive file, each at its largest version
    int64_t unpacked_ = 0;             // every archive unpacked, each at its largest version
};

QString run_name(const RunPlan& run)
{
    if (run.clean)
        return QStringLiteral("clean run");
    // Index 0 gives "run 1", index 1 gives "run 2 (started again)".
    return run.index == 0 ? QStringLiteral("run 1") : QStringLiteral("run %1 (started again)").arg(run.index + 1);
}

// The steps build on each other: the product is drawn first, then its versions are built, and only
// their sizes allow faults to be drawn that fall inside the transfers.
bool Seed::draw(QString& error)
{
    // The draw is told whether `unar` is installed, so a seed's plan can differ between machines
    // with and without it.
    plan_ = draw_product(seed_, !QStandardPaths::findExecutable(QStringLiteral("unar")).isEmpty());
    if (!build_versions(plan_, QDir(dir_).filePath(QStringLiteral("scratch")), served_.versions)) {
        error = QStringLiteral("cannot write the archives");
        return false;
    }
    QDir(QDir(dir_).filePath(QStringLiteral("scratch"))).removeRecursively();
    served_.title = plan_.title;
    // Every archive starts at version 0; the plan's changes bring versions 1 and up.
    served_.current.assign(plan_.archives.size(), 0);
    FileSizes sizes;
    for (size_t a = 0; a < plan_.archives.size(); ++a) {
        // Takes the largest version per archive and per file, so the totals hold whatever change
        // comes. An archive unpacking to 10 bytes in one version and 14 in the next adds 14; a
        // file of 5 bytes and later 4 adds 5.
        int64_t most_unpacked = 0;
        std::map<QString, int64_t> most_size;
        for (const Version& v : served_.versions[a]) {
            int64_t u = 0;
            for (const auto& [path, bytes] : v.entries)
                u += bytes.size();
            most_unpacked = std::max(most_unpacked, u);
            for (const auto& [file, bytes] : v.files)
                most_size[file] = std::max<int64_t>(most_size[file], bytes.size());
        }
        unpacked_ += most_unpacked;
        for (const auto& [file, size] : most_size) {
            served_.archive_of[file] = static_cast<int>(a);
            downloads_ += size;
        }
        // Faults are drawn against the sizes of version 0, the one being served when the first run
        // starts.
        for (const auto& [file, bytes] : served_.versions[a][0].files)
            sizes[file] = bytes.size();
    }
    draw_faults(plan_, sizes, unpacked_);
    // A disk mode asked for replaces the drawn one after draw_faults, so the seed's other faults
    // stay as they are. Both values are set and the mode picks one: with 40 bytes of downloads and
    // 60 unpacked, a tight disk holds 150 and a filling one fills at 50.
    if (options_.disk) {
        plan_.disk.mode = *options_.disk;
        plan_.disk.percent = 150;
        plan_.disk.fill_at = (downloads_ + unpacked_) / 2;
    }
    // Described last, so that the text shows the disk mode really used.
    result_.plan = plan_.describe();
    return true;
}

bool Seed::prepare(QString& error)
{
    dir_ = QDir(options_.work_dir).filePath(QStringLiteral("seed-%1").arg(seed_));
    // Whatever an earlier run of this seed kept is removed first; old content would otherwise
    // count as the starting state.
    QDir(dir_).removeRecursively();
    content_ = QDir(dir_).filePath(QStringLiteral("content"));
    served_dir_ = QDir(dir_).filePath(QStringLiteral("served"));
    for (const QString& sub : {content_, served_dir_, QDir(dir_).filePath(QStringLiteral("home"))})
        if (!QDir().mkpath(sub)) {
            error = QStringLiteral("cannot make %1").arg(sub);
            return false;
        }
    // Resolves symlinks in the path. It gives an empty string for a path that does not exist, so
    // it has to come after the folders are made.
    content_ = QFileInfo(content_).canonicalFilePath();
    manifests_ = QDir(dir_).filePath(QStringLiteral("state/manifests"));
    if (!draw(error))
        return false;

    // The service, serving the first version of every archive.
    demo::ProductSpec product;
    product.title = plan_.title;
    product.versions = QStringList{QStringLiteral("1")};
    for (const QString& file : plan_.files()) {
        const QString path = QDir(served_dir_).filePath(file);
        QFile f(path);
        // A short write counts as a failure too: the service would otherwise offer bytes that
        // differ from what the checks compare with.
        if (!f.open(QIODevice::WriteOnly)
            || f.write(served_.current_bytes(file)) != served_.current_bytes(file).size()) {
            error = QStringLiteral("cannot write %1").arg(path);
            return false;
        }
        // The same key goes into the job below and is what report_counts asks the service about,
        // so all three have to use key_of.
        product.main_files.push_back(
            demo::FileSpec{file, path, QStringLiteral("1"), QStringLiteral("0"), key_of(file)});
    }
    service_ = std::make_unique<demo::DemoService>(QDir(dir_).filePath(QStringLiteral("service")));
    service_->set_products({product});
    // Started before the job is written, since the job takes its addresses from the service.
    if (!service_->start(0)) {
        error = QStringLiteral("the demo service cannot listen");
        return false;
    }
    service_->set_default_trickle(plan_.rate);
    for (const auto& [file, script] : plan_.scripts)
        service_->set_fault_script(file, script);
    // Version 1, 2, ... of each archive belongs to its changes in plan order.
    std::map<int, int> versions_of;
    // Changes to archives 0, 1, 0 get the versions 1, 1, 2. Counting starts at 1 because version 0
    // is what is served from the beginning.
    for (const ChangePlan& c : plan_.changes)
        change_version_.push_back(++versions_of[c.archive]);
    service_->set_request_hook([this](const QString& file, int index) {
        for (size_t i = 0; i < plan_.changes.size(); ++i) {
            const ChangePlan& c = plan_.changes[i];
            const ArchivePlan& a = plan_.archives[static_cast<size_t>(c.archive)];
            // A change hangs on the requests for the first file of its archive, so an archive of
            // several files changes once, not once per file.
            if (c.at_request == index && a.files().front() == file) {
                // apply_change locks changes_mutex_ itself, so the lock for the count is taken
                // after it has returned; taken earlier, it would deadlock.
                apply_change(i);
                std::lock_guard<std::mutex> lock(changes_mutex_);
                ++changed_in_run_[c.archive];
            }
        }
    });

    // The disk: the content folder.
    if (!disk_.open(QDir(dir_).filePath(QStringLiteral("disk.state")), content_)) {
        error = QStringLiteral("cannot set up the disk");
        return false;
    }
    // Space and refusals are set independently, so one plan can have a tight disk that also fails
    // reads. An ample disk keeps the limits that open() gave it.
    disk_.locked([&](DiskState& s) {
        if (plan_.disk.mode == DiskPlan::Mode::Tight)
            s.capacity = (downloads_ + unpacked_) * plan_.disk.percent / 100;
        else if (plan_.disk.mode == DiskPlan::Mode::FillsAt)
            s.fill_at = plan_.disk.fill_at;
        if (plan_.disk.refusal == DiskPlan::Refusal::ReadError) {
            s.read_fail_at = plan_.disk.refusal_after;
            s.read_failures = plan_.disk.refusal_count;
        } else if (plan_.disk.refusal == DiskPlan::Refusal::OpenError) {
            s.open_fail_at = plan_.disk.refusal_after;
            s.open_failures = plan_.disk.refusal_count;
        }
    });

    Job job;
    job.title = plan_.title;
    job.content_dir = content_;
    job.manifests_folder = manifests_;
    for (const QString& file : plan_.files())
        job.files << JobFile{file, service_->base_url() + QStringLiteral("/files/") + file, key_of(file)};
    job.del_archives = plan_.del_archives;
    job.parallel_downloads = plan_.parallel_downloads;
    job.unpack_early_from = plan_.unpack_early_from;
    // Short pauses, 300 ms added together, so that retries take up little of the time bound_for
    // grants.
    job.retry_pauses_ms = {20, 40, 60, 80, 100};
    job.report_url = service_->api_url() + QStringLiteral("/download");
    job.client_user = service_->account().client_user;
    job.client_password = service_->account().client_password;
    QFile f(QDir(dir_).filePath(QStringLiteral("job.json")));
    if (!f.open(QIODevice::WriteOnly) || f.write(job.to_json()) < 0) {
        error = QStringLiteral("cannot write the job");
        return false;
    }
    return true;
}

// Called by the request hook during a run and by clear_faults between runs. It moves the record in
// served_ first and then hands the new bytes to the service.
void Seed::apply_change(size_t index)
{
    const size_t a = static_cast<size_t>(plan_.changes[index].archive);
    const int next = change_version_[index];
    {
        std::lock_guard<std::mutex> lock(changes_mutex_);
        if (next >= static_cast<int>(served_.versions[a].size())) {
            missing_version_ = true;  // the plan's changes and the versions built disagree
            return;
        }
        // Versions do not go backwards: once version 2 is current, a late change to version 1 is
        // passed over, as is a second call for the same change.
        if (next <= served_.current[a])
            return;
        // The same bytes as now: only the validators change.
        if (served_.versions[a][static_cast<size_t>(next)].files
            == served_.versions[a][static_cast<size_t>(served_.current[a])].files)
            validator_changes_.insert(static_cast<int>(a));
        served_.current[a] = next;
    }
    for (const auto& [file, bytes] : served_.versions[a][static_cast<size_t>(next)].files)
        service_->change_file(file, bytes);
}

// The time a run may take before it is killed as too late. It uses the versions current at the
// call, so run() works it out anew for each run.
double Seed::bound_for(bool clean) const
{
    double seconds = 6;
    int64_t bytes = 0;
    for (const auto& [file, archive] : served_.archive_of)
        bytes += served_.current_bytes(file).size();
    if (!clean) {
        // Four times what sending every file once at the plan's rate would take. With 1,000,000
        // bytes at a rate of 500,000 that is 8 s, or 14 s with the base of 6; one stall and a 400
        // ms outage make it 17.
        seconds += 4.0 * static_cast<double>(bytes) / plan_.rate;
        for (const auto& [file, script] : plan_.scripts)
            for (const demo::Fault& f : script)
                if (f.kind == demo::Fault::Stall)
                    seconds += 2.6;
        if (plan_.outage)
            seconds += plan_.outage->ms / 1000.0;
    }
    // Added for the clean run as well, unlike the allowances above: this kind of archive takes its
    // extra time whether or not there are faults.
    for (const ArchivePlan& a : plan_.archives)
        if (a.kind == ArchivePlan::Kind::RarSetExternal)
            seconds += 2;
    return seconds * kSlowness;
}

// Totals as the service has them, not per run; run_and_check subtracts the counts noted at the
// start.
std::map<QString, int> Seed::report_counts() const
{
    std::map<QString, int> counts;
    for (const QString& file : plan_.files())
        counts[file] = service_->report_count(key_of(file));
    return counts;
}

// Watches the runner in steps of at most about 10 ms. It ends in one of three ways: the runner
// exits, the planned kill falls due, or the bound has passed. Whichever it is, the child has been
// waited for and the pipe closed on return.
RunOutcome Seed::run_once(const RunPlan& run, QStringList& log)
{
    RunOutcome outcome;
    outcome.bound_seconds = run.bound_seconds;
    // These replace inherited entries of the same name. Home, settings, cache and state all point
    // into the seed's folder, so runs neither touch the user's own files nor share any with
    // another seed.
    const QStringList env{
        QStringLiteral("LD_PRELOAD=") + options_.shim,
        QStringLiteral("%1=%2").arg(QLatin1String(kDiskStateVariable),
                                    QDir(dir_).filePath(QStringLiteral("disk.state"))),
        QStringLiteral("HOME=") + QDir(dir_).filePath(QStringLiteral("home")),
        QStringLiteral("XDG_CONFIG_HOME=") + QDir(dir_).filePath(QStringLiteral("home/config")),
        QStringLiteral("XDG_CACHE_HOME=") + QDir(dir_).filePath(QStringLiteral("home/cache")),
        QStringLiteral("XDG_STATE_HOME=") + QDir(dir_).filePath(QStringLiteral("home/state")),
        QStringLiteral("XDG_DATA_HOME=") + QDir(dir_).filePath(QStringLiteral("home/data")),
        QStringLiteral("HRD_SIM_PLANT=") + options_.plant,
        QStringLiteral("%1=%2").arg(QLatin1String(kStateFolderVariable), QDir(dir_).filePath(QStringLiteral("state"))),
        // A runner built with the address sanitizer takes the preloaded shim before its runtime.
        QStringLiteral("ASAN_OPTIONS=%1:verify_asan_link_order=0").arg(qEnvironmentVariable("ASAN_OPTIONS")),
        QString::fromLatin1(marker_)};
    // The service keeps a running total, so the bytes of this run are the difference to this
    // value.
    const int64_t bytes_at_start = service_->bytes_served_total();
    QElapsedTimer clock;
    clock.start();
    Child child = spawn(options_.runner, {QDir(dir_).filePath(QStringLiteral("job.json"))}, env);
    if (child.pid < 0) {
        // Reported the way a death by signal is, as a negative number, so that it cannot pass for
        // a normal exit.
        outcome.exit_code = -SIGABRT;
        log << QStringLiteral("cannot start %1").arg(options_.runner);
        return outcome;
    }
    int events = 0;
    int unpacking = 0;
    // Without an outage it counts as done from the start, which is also what keeps the null
    // pointer from being used below.
    bool outage_done = run.outage == nullptr;
    // Holds the unfinished last line between reads: "@ succ" waits here until "eeded" and the
    // newline arrive.
    QByteArray pending;
    auto take = [&] {
        char buffer[16384];
        for (;;) {
            const ssize_t n = read(child.out, buffer, sizeof buffer);
            // Covers the end of the pipe as well as "nothing there right now", which a
            // non-blocking read gives as -1.
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<int>(n));
        }
        int end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            log << line;
            static const QString unanswered_start = QStringLiteral("The download report for ");
            static const QString unanswered_end =
                QStringLiteral(" went out but got no answer; it is not sent again, so that it is never counted twice.");
            // The text between the two fixed parts is the file name. Both parts have to match the
            // program's message word for word; if its wording changes, check_run goes on demanding
            // a report that may have been lost.
            if (line.startsWith(unanswered_start) && line.endsWith(unanswered_end))
                outcome.reports_unanswered.insert(
                    line.mid(unanswered_start.size(), line.size() - unanswered_start.size() - unanswered_end.size()));
            // Lines beginning with "@ " are events; the others are just kept in the log and do not
            // count towards a kill.
            if (!line.startsWith(QLatin1String("@ ")))
                continue;
            ++events;
            const QString event = line.mid(2);
            if (event.startsWith(QLatin1String("progress e ")))
                ++unpacking;
            else if (event == QLatin1String("succeeded"))
                outcome.succeeded = true;
            else if (event.startsWith(QLatin1String("finished download-"))) {
                const QString file = event.mid(static_cast<int>(strlen("finished download-")));
                QFile f(QDir(content_).filePath(QStringLiteral("Archives/") + file));
                // Read as soon as the event is seen, because the archive may be deleted or
                // replaced before the run ends. If it is gone already, the file simply gets no
                // entry.
                if (f.open(QIODevice::ReadOnly))
                    outcome.completed_as[file] = f.readAll();
            } else if (event.startsWith(QLatin1String("failed "))) {
                outcome.failed = true;
                // "failed disk no space" gives the kind "disk" and the detail "no space".
                outcome.failure_kind = event.section(QLatin1Char(' '), 1, 1);
                outcome.failure_detail = event.section(QLatin1Char(' '), 2);
            }
        }
    };
    for (;;) {
        pollfd p{child.out, POLLIN, 0};
        // Waits for output for 10 ms at most, so that the conditions below are looked at even
        // while the runner is silent.
        poll(&p, 1, 10);
        take();
        int status = 0;
        const pid_t done = waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            {
                std::lock_guard<std::mutex> lock(g_runners_mutex);
                // The status was collected by the call above, so reap() is not used here and the
                // pid has to leave the set by hand.
                g_runners.erase(child.pid);
            }
            outcome.exit_code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
            break;
        }
        const int64_t sent = service_->bytes_served_total() - bytes_at_start;
        if (!outage_done && sent >= run.outage->after_bytes) {
            outage_done = true;
            log << QStringLiteral("== connections refused for %1 ms").arg(run.outage->ms);
            service_->refuse_connections_for(run.outage->ms);
        }
        bool kill_now = false;
        // The amounts are compared with >= because several events or many bytes can arrive between
        // two looks and the exact number may be skipped.
        if (run.kill) {
            switch (run.kill->when) {
            case KillPlan::When::Bytes:
                kill_now = sent >= run.kill->amount;
                break;
            case KillPlan::When::Events:
                kill_now = events >= run.kill->amount;
                break;
            case KillPlan::When::Unpacking:
                kill_now = unpacking >= run.kill->amount;
                break;
            case KillPlan::When::Extracting:
                // A child that lives for less than one step can be missed. The run then ends by
                // itself, and run() starts no further run with faults.
                kill_now = has_child(child.pid);
                break;
            }
        }
        const bool late = clock.elapsed() > static_cast<qint64>(run.bound_seconds * 1000);
        // When both are true at once, it counts as the planned kill and not as a time-out.
        if (kill_now || late) {
            kill(child.pid, SIGKILL);
            outcome.exit_code = reap(child.pid);
            outcome.killed = kill_now;
            outcome.timed_out = !kill_now;
            log << (kill_now ? QStringLiteral("== killed") : QStringLiteral("== past its bound: killed"));
            break;
        }
    }
    // What the runner wrote just before it ended is still in the pipe. Without this last read a
    // final "succeeded" or "failed" event could be lost.
    take();
    close(child.out);
    outcome.seconds = clock.elapsed() / 1000.0;
    log << QStringLiteral("== ended after %1 s (bound %2 s), exit status %3")
               .arg(outcome.seconds, 0, 'f', 2)
               .arg(run.bound_seconds, 0, 'f', 1)
               .arg(outcome.exit_code);
    // A fault for so many answers may be half spent, an outage still on: the service is as the plan left it.
    return outcome;
}

void Seed::note(const QString& name, const std::vector<Violation>& found)
{
    // An empty list adds nothing, so a check's result can be passed in directly.
    for (const Violation& v : found)
        result_.violations.push_back(Violation{v.invariant, name + QStringLiteral(": ") + v.detail});
}

void Seed::note_outside(const QString& name)
{
    int64_t writes = 0;
    QString path;
    disk_.locked([&](DiskState& s) {
        writes = s.outside;
        // The path may fill its whole array with no terminating zero, so its length is bounded by
        // the array's size.
        path = QFile::decodeName(
            QByteArray(s.outside_path, static_cast<int>(strnlen(s.outside_path, sizeof s.outside_path))));
        // Set back under the same lock, so that each write is charged to one run and none falls
        // between reading and clearing.
        s.outside = 0;
        s.outside_path[0] = '\0';
    });
    note(name, check_written_outside(writes, path));
}

// `before` and `after` are the content folder around the run; reports, fetched and refusals are
// this run's share alone, not the running totals.
void Seed::check_run(const RunPlan& run, const RunOutcome& outcome, const Tree& before, const Tree& after,
                     const std::map<QString, int>& reports, int64_t fetched, Refusals refusals,
                     const std::set<QString>& complete_at_start, const std::set<QString>& absent_at_start,
                     bool size_known)
{
    const QString name = run_name(run);
    note(name, check_bounded(outcome));
    const int64_t refused = refusals.writes;
    note(name, check_outcome(outcome, refused, refusals.machine));
    note(name, check_confined(after, served_));
    std::set<QString> records;
    for (const QString& file : plan_.files())
        if (partial_record_tag(QDir(content_).filePath(QStringLiteral("Archives/") + file)))
            records.insert(file);
    // Filled by check_archives with the files it found wrong; the check of sound archives further
    // down leaves those out, so this order matters.
    std::set<QString> wrong;
    note(name, check_archives(after, served_, records, &wrong));
    note(name, check_completed_archives(outcome, served_));
    std::map<int, int> changed;
    {
        // Copied under the lock, so that the checks can work on it without holding the mutex.
        std::lock_guard<std::mutex> lock(changes_mutex_);
        changed = changed_in_run_;
    }
    // A finished product is expected only of a run that reported success and was neither killed
    // nor too late. After faults any version will do, since the vendor may change an archive
    // midway; the clean run has to deliver the current one.
    ProductExpectation expectation = ProductExpectation::Unfinished;
    if (outcome.succeeded && !outcome.killed && !outcome.timed_out)
        expectation = run.clean ? ProductExpectation::CurrentVersion : ProductExpectation::AnyVersion;
    note(name, check_product(after, served_, expectation));
    if (expectation != ProductExpectation::Unfinished)
        note(name,
             check_manifest(after, served_.title,
                            read_manifest(manifest_path(QFileInfo(manifests_).absoluteFilePath(), served_.title))));
    const bool untouched = outcome.succeeded && !outcome.killed && !outcome.timed_out;
    ReportAllowance allowance = report_allowance(served_, complete_at_start, absent_at_start, changed, untouched);
    // With no answer it is unknown whether the service counted the report, so at least one can no
    // longer be demanded for that file.
    for (const QString& file : outcome.reports_unanswered)
        allowance.at_least_one.erase(file);
    note(name, check_reports(reports, allowance));
    // Something counts as fetched when more bytes were sent than there are archive files: with 3
    // files, from 4 bytes on.
    note(name, check_disk(size_known, refused, outcome, fetched > static_cast<int64_t>(served_.archive_of.size()),
                          before, after));
    // Applies only where the plan keeps the archives; otherwise their absence after unpacking is
    // what the job asked for.
    if (!plan_.del_archives) {
        std::set<int> uncertain;
        {
            std::lock_guard<std::mutex> lock(changes_mutex_);
            uncertain = validator_changes_;
        }
        // An archive changed during this run joins those whose validators changed at some time;
        // for both, a new download may be justified.
        for (const auto& [archive, count] : changed)
            if (count > 0)
                uncertain.insert(archive);
        // A download taken for complete is a whole one when the file was the server's then.
        std::map<QString, int> whole_downloads;
        for (const auto& [file, bytes] : outcome.completed_as)
            if (!wrong.count(file) && bytes == served_.current_bytes(file))
                whole_downloads[file] = 1;
        note(name, check_sound_archives(after, served_, complete_at_start, whole_downloads, uncertain));
    }
    // Success is demanded of the clean run alone. One that ran past its bound is left out here, as
    // its outcome has already gone to check_bounded.
    if (run.clean && !outcome.succeeded && !outcome.timed_out)
        note(name, {Violation{invariant::kCleanRun,
                              QStringLiteral("the fault-free run did not succeed (%1 %2)")
                                  .arg(outcome.failed ? outcome.failure_kind : QStringLiteral("no outcome"),
                                       outcome.failure_detail)}});
}

QStringList Seed::describe()
{
    // A folder name of its own keeps this from touching what a run of the same seed has left in
    // "seed-N".
    dir_ = QDir(options_.work_dir).filePath(QStringLiteral("plan-%1").arg(seed_));
    QString error;
    const bool drawn = draw(error);
    QDir(dir_).removeRecursively();
    return drawn ? result_.plan : QStringList{QStringLiteral("cannot draw the plan: ") + error};
}

// What the simulation notes before a run, to judge the run by.
struct Seed::Start {
    // The content folder before the run; the archives' details below are taken from the same
    // reading.
    Tree tree;
    std::map<QString, ArchiveOnDisk> archives;
    std::set<QString> complete;  // whole in the server's current version, provably (see complete_on_disk)
    std::set<QString> absent;
    std::map<QString, int> reports;
    // This and the next two are running totals at the start, which run_and_check subtracts from
    // those at the end.
    int64_t refused = 0;
    int64_t injected = 0;
    int64_t served = 0;
    bool size_known = true;
};

Seed::Start Seed::begin_run()
{
    Start start;
    start.tree = read_tree(content_);
    for (const QString& file : plan_.files()) {
        const auto it = start.tree.find(QStringLiteral("Archives/") + file);
        ArchiveOnDisk d;
        // A link counts as present, a folder of that name does not.
        d.present = it != start.tree.end() && !it->second.dir;
        const std::optional<QString> tag =
            partial_record_tag(QDir(content_).filePath(QStringLiteral("Archives/") + file));
        // Kept apart from the tag, because a record may exist with an empty tag, which is not the
        // same as having no record.
        d.has_record = tag.has_value();
        d.record_tag = tag.value_or(QString());
        if (d.present)
            d.bytes = it->second.bytes;
        else
            start.absent.insert(file);
        std::lock_guard<std::mutex> lock(changes_mutex_);
        // Whole in the server's current version, with no change of its
        // validators since the vendor first served it: nothing can tell the
        // engine to fetch it again.
        if (d.present && !d.has_record && d.bytes == served_.current_bytes(file)
            && !validator_changes_.count(served_.archive_of.at(file)))
            start.complete.insert(file);
        start.archives[file] = d;
    }
    {
        std::lock_guard<std::mutex> lock(changes_mutex_);
        // Changes of the run before must not widen what this run is allowed to do.
        changed_in_run_.clear();
    }
    disk_.locked([&](DiskState& s) {
        start.refused = s.refused;
        start.injected = s.injected;
        // False only while a disk planned to fill up still has its fill point ahead, that is,
        // while fill_at is not negative.
        start.size_known = plan_.disk.mode != DiskPlan::Mode::FillsAt || s.fill_at < 0;
    });
    start.reports = report_counts();
    start.served = service_->bytes_served_total();
    return start;
}

RunOutcome Seed::run_and_check(const RunPlan& run, const Start& start, QStringList& log)
{
    log << QStringLiteral("==== %1").arg(run_name(run));
    RunOutcome outcome = run_once(run, log);
    ++result_.runs;
    // Leftovers are ended before counts and folder are read, since a living process could still
    // write or fetch.
    const QStringList leftovers = end_leftovers(marker_);
    if (!leftovers.isEmpty())
        note(run_name(run), {Violation{invariant::kOrphans, QStringLiteral("still running %1 ms after the program "
                                                                           "ended: %2")
                                                                .arg(kGraceMs)
                                                                .arg(leftovers.join(QStringLiteral(", ")))}});
    std::map<QString, int> reports = report_counts();
    // Both maps are built from plan_.files(), so each file is found.
    for (auto& [file, count] : reports)
        count -= start.reports.at(file);
    int64_t refused = 0;
    int64_t injected = 0;
    disk_.locked([&](DiskState& s) {
        refused = s.refused - start.refused;
        injected = s.injected - start.injected;
    });
    check_run(run, outcome, start.tree, read_tree(content_), reports, service_->bytes_served_total() - start.served,
              {refused, injected}, start.complete, start.absent, start.size_known);
    note_outside(run_name(run));
    return outcome;
}

bool Seed::clear_faults()
{
    // The vendor's changes between the runs; then no fault, a disk with room.
    service_->set_request_hook(nullptr);
    for (size_t i = 0; i < plan_.changes.size(); ++i)
        if (plan_.changes[i].at_request < 0)
            apply_change(i);
    service_->clear_faults();
    // The same port as before, because job.json holds the service's addresses and is not written
    // again.
    if (!service_->start(service_->port())) {  // an outage still under way ends here
        result_.error = QStringLiteral("the demo service cannot listen again on port %1").arg(service_->port());
        return false;
    }
    service_->set_default_trickle(0);
    disk_.locked([](DiskState& s) {
        // Negative values switch the limits off; begin_run relies on that for fill_at too, so the
        // clean run starts with a known size.
        s.capacity = -1;
        s.fill_at = -1;
        s.read_fail_at = -1;
        s.open_fail_at = -1;
    });
    return true;
}

SeedResult Seed::run()
{
    QElapsedTimer clock;
    clock.start();
    result_.seed = seed_;
    // Process id and seed together keep seeds apart that run at the same time, in this simulator
    // or in another.
    marker_ = QStringLiteral("HRD_SIM_RUN=%1-%2").arg(getpid()).arg(seed_).toLatin1();
    QString error;
    QStringList log;
    if (!prepare(error)) {
        result_.error = error;
    } else {
        // The runs with faults: the first, and one more after each kill.
        for (size_t index = 0;; ++index) {
            RunPlan run;
            run.index = static_cast<int>(index);
            // Past the last kill there is none, so that run cannot be killed as planned and the
            // loop ends. Two kills give at most three runs; a run that ends before its kill falls
            // due stops the loop sooner.
            run.kill = index < plan_.kills.size() ? &plan_.kills[index] : nullptr;
            run.outage = index == 0 && plan_.outage ? &*plan_.outage : nullptr;
            run.bound_seconds = bound_for(false);
            if (!run_and_check(run, begin_run(), log).killed)
                break;
        }
        if (clear_faults()) {
            RunPlan run;
            run.clean = true;
            run.bound_seconds = bound_for(true);
            // Reset before begin_run notes the total served, so that both the difference taken in
            // run_and_check and the total used below count from the same point.
            service_->reset_transfer_stats();
            const Start start = begin_run();
            std::map<QString, QString> tags;
            // Taken after the last changes and before the run: the allowance compares what lay on
            // disk at the start with what the server now offers.
            for (const QString& file : plan_.files())
                tags[file] = service_->etag_of(file);
            std::set<int> uncertain;
            {
                std::lock_guard<std::mutex> lock(changes_mutex_);
                uncertain = validator_changes_;
            }
            const int64_t allowance =
                fetch_allowance(served_, start.archives, tags, uncertain, plan_.unpack_early_from);
            // How much was fetched is judged only after a success; a failed clean run is already a
            // violation of its own.
            if (run_and_check(run, start, log).succeeded)
                note(run_name(run), check_fetched(service_->bytes_served_total(), allowance));
        }
        service_->stop();
        if (missing_version_)
            result_.error = QStringLiteral("a change of the plan had no version of its archive to serve");
    }

    result_.seconds = clock.elapsed() / 1000.0;
    const bool failed = !result_.violations.empty() || !result_.error.isEmpty();
    // A seed that failed keeps its folder with the log of its runs, and the result names it;
    // otherwise it is removed unless it was asked to be kept.
    if (failed || options_.keep) {
        QFile f(QDir(dir_).filePath(QStringLiteral("runs.log")));
        if (f.open(QIODevice::WriteOnly))
            f.write(log.join(QLatin1Char('\n')).toUtf8() + '\n');
        result_.folder = dir_;
    } else {
        QDir(dir_).removeRecursively();
    }
    return result_;
}

}  // namespace

SeedResult run_seed(uint64_t seed, const SeedOptions& options)
{
    // A new object for each call, since a Seed carries its totals and result along.
    Seed s(seed, options);
    return s.run();
}

QStringList describe_seed(uint64_t seed, const SeedOptions& options)
{
    Seed s(seed, options);
    return s.describe();
}

QString replay_command(uint64_t seed, const SeedOptions& options)
{
    // Names only the options that change what a seed does, for example "scripts/sim --seed 7
    // --disk tight". Folders and the keep option are left out.
    QString command = QStringLiteral("scripts/sim --seed %1").arg(seed);
    if (options.disk)
        command += QStringLiteral(" --disk ") + disk_mode_name(*options.disk);
    if (!options.plant.isEmpty())
        command += QStringLiteral(" --plant ") + options.plant;
    return command;
}

std::optional<DiskPlan::Mode> disk_mode_named(const QString& name)
{
    // Looks the name up through disk_mode_name, so both directions share one spelling. "fills"
    // gives FillsAt, an unknown name gives nothing. A new mode has to be added to this list as
    // well as to the switch below.
    for (const DiskPlan::Mode mode : {DiskPlan::Mode::Ample, DiskPlan::Mode::Tight, DiskPlan::Mode::FillsAt})
        if (disk_mode_name(mode) == name)
            return mode;
    return std::nullopt;
}

QString disk_mode_name(DiskPlan::Mode mode)
{
    switch (mode) {
    case DiskPlan::Mode::Ample:
        return QStringLiteral("ample");
    case DiskPlan::Mode::Tight:
        return QStringLiteral("tight");
    case DiskPlan::Mode::FillsAt:
        return QStringLiteral("fills");
    }
    return {};
}

void become_subreaper()
{
    // Orphaned descendants now become children of this process instead of init's. reap_orphans
    // depends on it, as it looks only at processes whose parent is this one, so the call has to
    // come before the first run.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

}  // namespace hrd::sim
