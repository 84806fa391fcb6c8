#pragma once

// One seed of the simulation, end to end: the plan drawn, the archives
// written and served by a demo service of its own, the runs of the program
// (each a runner process with the disk shim preloaded, killed and started
// again when the plan says so), then a run without faults, and the
// invariants checked after every run.

#include "checks.h"
#include "plan.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace hrd::sim {

struct SeedOptions {
    QString work_dir;   // a folder per seed is made here
    QString runner;     // the runner program
    QString shim;       // the disk shim library
    QString plant;      // a fault planted in the runner (see runner_main.cpp); empty: none
    bool keep = false;  // keep the seed's folder even when it passed
    // Every seed's disk of this kind instead of the drawn one (Tight: half as
    // much again as the install needs; FillsAt: filled half way through).
    std::optional<DiskPlan::Mode> disk;
};

struct SeedResult {
    uint64_t seed = 0;
    std::vector<Violation> violations;  // each detail names its run
    QStringList plan;                   // the plan's description
    double seconds = 0;
    int runs = 0;
    QString folder;  // kept (with the runners' logs) when the seed failed or keep was set; else empty
    QString error;   // the seed could not be run at all (a fixture not written, no port)
};

SeedResult run_seed(uint64_t seed, const SeedOptions& options);

// A seed's plan, described (its archives written in a scratch folder of `options.work_dir`).
QStringList describe_seed(uint64_t seed, const SeedOptions& options);

// The command that replays a seed exactly, with the options that change seeds.
QString replay_command(uint64_t seed, const SeedOptions& options);

// "ample", "tight", "fills" and back.
std::optional<DiskPlan::Mode> disk_mode_named(const QString& name);
QString disk_mode_name(DiskPlan::Mode mode);

// Makes this process the one that inherits the orphans of the runners, so
// that a process left behind by a killed runner can be found and ended.
void become_subreaper();

}  // namespace hrd::sim
