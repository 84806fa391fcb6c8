#pragma once

// A seed's plan: the product to install (ZIP archives and RAR volume sets),
// the misbehaviour of the service for each answer, the vendor's changes to
// archives, the disk, the moments the program is killed, and the engine's
// settings. Drawn from the seed alone: the same seed gives the same plan.

#include "demo/demo_service.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace hrd::sim {

struct EntryPlan {
    QString path;  // below the product folder, "/" separators
    int64_t size = 0;
    bool compressible = false;  // text that deflates well; otherwise noise
    uint64_t salt = 0;          // what the bytes are made from
};

struct ArchivePlan {
    enum class Kind {
        Zip,
        RarSet,          // stored RAR 4 volumes
        RarSetExternal,  // volumes only the external extractor reads
    };
    Kind kind = Kind::Zip;
    QString stem;
    int volumes = 1;  // RAR sets
    bool deflate = true;
    QStringList folders;             // folder entries, below the product folder
    std::vector<EntryPlan> entries;  // the first version's files

    // Its catalogue files in order: "<stem>.zip", or "<stem>.part1.rar", ...
    QStringList files() const;
};

// The vendor replaces an archive on the server (a RAR set as a whole).
struct ChangePlan {
    enum class What { SameSize, OtherSize, ValidatorsOnly };
    What what = What::SameSize;
    int archive = 0;      // index into Plan::archives
    int at_request = -1;  // before this answer to the archive's first file; -1: after the faulty runs
};

// The program is killed (SIGKILL) once this much has happened in a run, and started again.
struct KillPlan {
    enum class When {
        Bytes,       // archive bytes sent by the service in this run
        Events,      // event lines of the run
        Unpacking,   // unpacking progress events of the run
        Extracting,  // the external extractor the run started is running (the amount: how many it started before)
    };
    When when = When::Bytes;
    int64_t amount = 0;
};

struct DiskPlan {
    enum class Mode {
        Ample,    // room for everything
        Tight,    // free space a percentage of what the install needs (never within 10 % of it)
        FillsAt,  // room at first; another program fills the disk once the runs have written fill_at bytes
    };
    Mode mode = Mode::Ample;
    int percent = 0;
    int64_t fill_at = 0;
    // The machine refusing, in the runs with faults: `count` reads of files
    // below the content folder fail with EIO once `after` bytes were read from
    // them, or `count` opens fail with EMFILE after `after` opens.
    enum class Refusal { None, ReadError, OpenError };
    Refusal refusal = Refusal::None;
    int64_t refusal_after = 0;
    int refusal_count = 0;
};

// The service refuses connections for `ms` once it has sent `after_bytes` archive bytes in a run.
struct OutagePlan {
    int64_t after_bytes = 0;
    int ms = 0;
};

struct Plan {
    uint64_t seed = 0;
    QString title;
    std::vector<ArchivePlan> archives;
    std::map<QString, std::vector<demo::Fault>> scripts;  // catalogue file -> its answers' faults in order
    std::vector<ChangePlan> changes;
    std::vector<KillPlan> kills;  // in order, one per run at most
    std::optional<OutagePlan> outage;
    DiskPlan disk;
    int rate = 0;  // bytes per second of every archive answer
    int parallel_downloads = 2;
    int64_t unpack_early_from = 0;
    bool del_archives = false;

    QStringList files() const;  // every catalogue file, archive by archive
    // A line per decision, for the report of a failing seed.
    QStringList describe() const;
};

// The sizes the plan's faults are drawn against: each catalogue file's size
// in the first version (a fault's byte offsets fall inside the file).
using FileSizes = std::map<QString, int64_t>;

// The product, the vendor's changes to it and the engine settings of a seed.
Plan draw_product(uint64_t seed, bool external_extractor);
// The faults, kills, outage and disk of a seed, for the product's file sizes.
void draw_faults(Plan& plan, const FileSizes& sizes, int64_t unpacked_total);

// Text of a fault for the plan's description ("cut after 1200 bytes", ...).
QString describe_fault(const demo::Fault& fault);

}  // namespace hrd::sim
