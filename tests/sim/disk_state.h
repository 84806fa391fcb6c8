#pragma once

// The simulated disk: a small file shared (mapped) between the simulation
// and the disk shim in every process of a run. The shim reads the disk's
// size from it and counts what it refused; the simulation sets the size
// (and when reads or opens fail) before each run and reads the counts after it.
//
// The disk is the folder `root` (the content folder): its use is the sum of
// the sizes of the regular files below it, measured afresh at every write,
// so deletions, renames and several writing processes need no bookkeeping.

#include <cstdint>

namespace hrd::sim {

// The environment variable that names the state file for the shim.
inline constexpr const char* kDiskStateVariable = "HRD_SIM_DISK";
// The environment variable that names the program's state folder (its
// manifests): on a disk of its own, whose writes are not counted as outside.
inline constexpr const char* kStateFolderVariable = "HRD_SIM_STATE";

struct DiskState {
    uint32_t magic;     // kDiskMagic once set up
    uint32_t reserved;  //
    int64_t capacity;   // bytes the disk holds, its use included; < 0: no limit
    int64_t fill_at;    // < 0: none; otherwise another program fills the disk once `written` reaches it
    int64_t written;    // bytes added to files below the root since the last reset
    int64_t refused;    // writes refused (or cut short) for lack of space
    int64_t outside;    // writes to regular files outside the root (not the run's own pipes)
    // The machine refusing: once `read_bytes` bytes were read from files below
    // the root (`opens` files below it were opened), the next `read_failures`
    // reads fail with EIO (`open_failures` opens fail with EMFILE). < 0: never.
    int64_t read_fail_at;
    int64_t read_failures;
    int64_t read_bytes;
    int64_t open_fail_at;
    int64_t open_failures;
    int64_t opens;
    int64_t injected;        // reads and opens failed on purpose
    char outside_path[512];  // the first write outside the root
    char root[1024];         // absolute, no trailing separator
};

inline constexpr uint32_t kDiskMagic = 0x48524453;  // "HRDS"

}  // namespace hrd::sim
