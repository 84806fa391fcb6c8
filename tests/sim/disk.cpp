/*
 * Creates the state file and maps it shared, so shims in other processes see what is set.
 */
#include "disk.h"

#include <QFile>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace hrd::sim {

SimulatedDisk::~SimulatedDisk()
{
    if (state_)
        munmap(state_, sizeof(DiskState));
    if (fd_ >= 0)
        ::close(fd_);
}

bool SimulatedDisk::open(const QString& path, const QString& root)
{
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Mapped pages past the file's end would raise SIGBUS when touched.
    if (fd_ < 0 || ftruncate(fd_, sizeof(DiskState)) != 0)
        return false;
    void* map = mmap(nullptr, sizeof(DiskState), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (map == MAP_FAILED)
        return false;
    state_ = static_cast<DiskState*>(map);
    std::memset(state_, 0, sizeof(DiskState));
    const QByteArray r = QFile::encodeName(root);
    // At most 1023 bytes fit, so a zero from the memset ends the string.
    if (r.size() >= static_cast<int>(sizeof state_->root))
        return false;
    std::memcpy(state_->root, r.constData(), static_cast<size_t>(r.size()));
    // Zero would mean a full disk.
    state_->capacity = -1;
    state_->fill_at = -1;
    state_->read_fail_at = -1;
    state_->open_fail_at = -1;
    // Set last: after a failed open the shim finds no magic and stays inactive.
    state_->magic = kDiskMagic;
    return true;
}

}  // namespace hrd::sim
