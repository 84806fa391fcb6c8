#pragma once

// The invariants a run must keep, as pure functions of what the simulation
// saw: the content folder before and after, the run's outcome, what the
// service and the disk counted. Each returns the breaches it finds.

#include "versions.h"

#include "core/manifest.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace hrd::sim {

// Names of the invariants, as the report of a failing seed gives them.
namespace invariant {
inline const QString kBounded = QStringLiteral("bounded");             // the run ends within its bound
inline const QString kOutcome = QStringLiteral("outcome");             // success byte for byte; failure with a reason
inline const QString kConfined = QStringLiteral("confined");           // nothing outside the product and archives
inline const QString kWrongArchive = QStringLiteral("wrong-archive");  // no archive that is not the server's
inline const QString kCleanRun = QStringLiteral("clean-run");          // a fault-free run ends well, fetching little
inline const QString kReports = QStringLiteral("reports");             // each complete download reported once
inline const QString kDisk = QStringLiteral("disk");        // a refused or failed install never fills the disk
inline const QString kOrphans = QStringLiteral("orphans");  // no process outlives a killed program
inline const QString kSoundArchives = QStringLiteral("sound-archives");  // an archive that is the server's is kept
inline const QString kManifest = QStringLiteral("manifest");  // an install's manifest lists exactly its files
}  // namespace invariant

struct Violation {
    QString invariant;
    QString detail;
};

// A file or folder below the content folder, by path relative to it ("/" separators).
struct Node {
    bool dir = false;
    bool link = false;
    QByteArray bytes;  // a file's content
};
using Tree = std::map<QString, Node>;

// The server's archives over the seed: every version, and which is current.
struct Served {
    std::vector<std::vector<Version>> versions;  // [archive][version]
    std::vector<int> current;                    // [archive] the version the server has now
    std::map<QString, int> archive_of;           // catalogue file -> archive index
    QString title;

    QStringList files() const;  // every catalogue file
    const QByteArray& current_bytes(const QString& file) const;
};

// How a run ended, as the simulation saw it.
struct RunOutcome {
    bool killed = false;     // by the simulation, on purpose
    bool timed_out = false;  // past its bound, then killed
    int exit_code = 0;       // the program's (-signal when a signal ended it)
    bool succeeded = false;  // it said so
    bool failed = false;     // it told a failure
    QString failure_kind;    // as the engine adapter names it
    QString failure_detail;
    double seconds = 0;
    double bound_seconds = 0;
    // Each archive the run took for complete (its download row finished), as
    // it was on disk at that moment (files already gone then are left out).
    std::map<QString, QByteArray> completed_as;
    // Archives whose download report went out and got no answer (its
    // connection broke): the program cannot know whether the service counted
    // it, and does not send it again, so that it is never counted twice.
    std::set<QString> reports_unanswered;
};

enum class ProductExpectation {
    Unfinished,      // a failed or killed run: no product file half-written under its own name
    AnyVersion,      // success while the vendor changed archives: each archive whole, in one of its versions
    CurrentVersion,  // success: each archive whole in the server's current version
};

std::vector<Violation> check_bounded(const RunOutcome& run);
// `refused_writes`: writes the disk refused for lack of space during the run;
// `machine_refusals`: reads and opens the machine failed on purpose (EIO,
// EMFILE) during it. When both happened, whichever the run met first may be
// the one it tells.
std::vector<Violation> check_outcome(const RunOutcome& run, int64_t refused_writes, int64_t machine_refusals = 0);
// Nothing in the content folder but the product folder, the archives folder
// and, in that one, the archives and files named after them or the product.
std::vector<Violation> check_confined(const Tree& after, const Served& served);
// Writes the disk shim saw to regular files outside the content folder.
std::vector<Violation> check_written_outside(int64_t writes, const QString& first_path);
// Every archive file on disk is the start of a version the server had, and
// the whole of one unless the engine's record beside it (`records`) marks it
// partial (or it is empty): otherwise it looks complete and is not.
// An archive taken for complete must be a whole version of the server's file then.
std::vector<Violation> check_completed_archives(const RunOutcome& run, const Served& served);

// `wrong` collects the files that break it, when given.
std::vector<Violation> check_archives(const Tree& after, const Served& served, const std::set<QString>& records,
                                      std::set<QString>* wrong = nullptr);
std::vector<Violation> check_product(const Tree& after, const Served& served, ProductExpectation expectation);

// With archive deletion off, an archive that was whole and the server's
// (complete in its current version at the start, or downloaded whole in the
// run: `whole_downloads`) is still there at the end, unless its archive changed during the run
// or its validators changed since (`uncertain`): deleting it would spend one
// of the customer's downloads on the next run.
std::vector<Violation> check_sound_archives(const Tree& after, const Served& served,
                                            const std::set<QString>& complete_at_start,
                                            const std::map<QString, int>& whole_downloads,
                                            const std::set<int>& uncertain);

// What a complete archive on disk and the reports allow: for each catalogue
// file, how many complete downloads (each reported once) a run may make.
struct ReportAllowance {
    std::map<QString, int> most;     // file -> at most this many reports
    std::set<QString> at_least_one;  // files absent at the start of a run that succeeded unkilled
};
// `complete_at_start`: files complete on disk in their current version, with
// no partial record, when the run started; `absent_at_start`: files not on
// disk then; `changed`: changes of each archive during the run.
ReportAllowance report_allowance(const Served& served, const std::set<QString>& complete_at_start,
                                 const std::set<QString>& absent_at_start, const std::map<int, int>& changed,
                                 bool expect_reports);
std::vector<Violation> check_reports(const std::map<QString, int>& reports, const ReportAllowance& allowance);

// The archive bytes a fault-free run may fetch: what is missing of each
// archive (a partial file counts only with a record naming the server's
// current file and the server's bytes), plus the size probe's byte per file
// and, for a ZIP archive unpacked while it downloads, its end fetched ahead.
struct ArchiveOnDisk {
    bool present = false;
    QByteArray bytes;
    bool has_record = false;
    QString record_tag;  // the record's entity tag
};
int64_t fetch_allowance(const Served& served, const std::map<QString, ArchiveOnDisk>& on_disk,
                        const std::map<QString, QString>& current_tags, const std::set<int>& validator_changes,
                        int64_t unpack_early_from);
std::vector<Violation> check_fetched(int64_t fetched, int64_t allowance);

// The disk: with the disk's size known (statvfs tells it), no write is ever
// refused for lack of space; a run refused for space before fetching any
// archive writes nothing.
// After a successful install the product's manifest is complete and lists
// exactly the files and links in its folder, each file with its size and
// CRC-32.
std::vector<Violation> check_manifest(const Tree& after, const QString& title, const std::optional<Manifest>& manifest);

std::vector<Violation> check_disk(bool size_known, int64_t refused_writes, const RunOutcome& run, bool fetched_archives,
                                  const Tree& before, const Tree& after);

}  // namespace hrd::sim
