#pragma once

// The simulation's side of the simulated disk (see disk_state.h): the state
// file made and mapped, the disk's size set, the shim's counts read.

#include "disk_state.h"

#include <QString>
#include <sys/file.h>

namespace hrd::sim {

class SimulatedDisk {
public:
    SimulatedDisk() = default;
    ~SimulatedDisk();
    SimulatedDisk(const SimulatedDisk&) = delete;
    SimulatedDisk& operator=(const SimulatedDisk&) = delete;

    // Makes the state file at `path` for a disk whose root is the folder
    // `root` (absolute, no trailing separator): no limit, nothing counted.
    bool open(const QString& path, const QString& root);

    // Runs f on the state while the shims wait.
    template <typename F>
    void locked(F f)
    {
        flock(fd_, LOCK_EX);
        f(*state_);
        flock(fd_, LOCK_UN);
    }

private:
    int fd_ = -1;
    DiskState* state_ = nullptr;
};

}  // namespace hrd::sim
