#pragma once

// Verifying an installed product: every file its manifest lists is read and
// compared with the manifest (present, of its size, of its CRC-32; a link:
// present as a link). The reading runs on a thread of its own, at a lowered
// CPU and I/O priority when asked, tells its figures (files and bytes done)
// as it goes like a download does, and stops between blocks when asked.
//
// A file that cannot be read counts as damaged. The result names each file
// that is missing or damaged, which is what a repair needs.

#include "core/manifest.h"

#include <QLocale>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace hrd {

struct VerifyProgress {
    std::atomic<int64_t> files_done{0};
    std::atomic<int64_t> bytes_done{0};
    std::atomic<bool> stop{false};  // set to stop between blocks
};

struct FileProblem {
    enum class Kind {
        Missing,     // not there (or a folder in its place)
        WrongSize,   // cut short or grown
        Changed,     // its size, but other bytes (CRC-32 differs), or a file where a link was and back
        Unreadable,  // there, but reading it failed
    };
    QString path;  // as the manifest has it
    Kind kind = Kind::Missing;
};

struct VerifyResult {
    int64_t total_files = 0;
    int64_t total_bytes = 0;
    int64_t files_checked = 0;
    std::vector<FileProblem> problems;  // in the manifest's order
    bool stopped = false;               // stopped before every file was read
    // The manifest is that of an install that did not end well: the files
    // it lists may be sound, but the product lacks others.
    bool install_unfinished = false;
};

// Reads the product's files and compares them with the manifest, on the
// calling thread. `progress` is updated as it goes and polled for a stop.
VerifyResult verify_product(const QString& product_folder, const Manifest& manifest, VerifyProgress& progress);

// The card's line for a result: "All 1,204 files are fine", "3 files are
// missing or damaged", "1 file is missing or damaged"; a stopped check says
// how far it got ("Check stopped after 10 of 1,204 files"); a product whose
// install did not end well is never called fine ("The installation did not
// finish: install it again; 3 files are missing or damaged", "... ; the
// 120 files it wrote are fine"). Numbers are grouped as the locale groups them.
QString verify_line(const VerifyResult& result, const QLocale& locale = QLocale());

// A verification on a thread of its own. The result is there once finished()
// is true; the destructor stops and joins the thread.
class VerifyTask {
public:
    // background: lower the thread's CPU and I/O priority first.
    VerifyTask(QString product_folder, Manifest manifest, bool background);
    ~VerifyTask();
    VerifyTask(const VerifyTask&) = delete;
    VerifyTask& operator=(const VerifyTask&) = delete;

    const VerifyProgress& progress() const { return progress_; }
    void stop() { progress_.stop = true; }
    bool finished() const { return finished_; }
    // Waits for the thread; then the result.
    const VerifyResult& wait();
    // The steps of lowering the priority that failed (see background_priority.h); valid once finished.
    const QStringList& priority_failures() const { return priority_failures_; }

private:
    VerifyProgress progress_;
    VerifyResult result_;
    QStringList priority_failures_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace hrd
