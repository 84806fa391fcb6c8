// hrd-unpack: unpacks an archive (or a RAR volume set) the way an install
// does, for support and for tests. Copies the archive into DEST/Archives and
// unpacks it into DEST/Product through the install's own unpacking pool; with
// --while-downloading a ZIP archive is copied piece by piece as a download
// would write it (its end first) and unpacked as it grows.
//
//   hrd-unpack [--while-downloading] DEST ARCHIVE [VOLUME...]
//
// The log goes to standard output; the last line is "RESULT ok <files>
// <bytes>" or "RESULT refused <kind>: <reason>". Exit status 0, 1, or 2 for a
// usage error.

#include "core/archive_unpack.h"
#include "core/extraction_set.h"
#include "core/growing_archive.h"
#include "core/log.h"
#include "core/run_context.h"
#include "core/unpack_pool.h"
#include "core/zip_directory.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cstdio>

namespace {

constexpr const char* kUsage = "usage: hrd-unpack [--while-downloading] DEST ARCHIVE [VOLUME...]\n";

// Returns the exit status for main() to pass on. The message goes to standard error, so a usage
// error leaves no RESULT line on standard output.
int usage(const QString& why)
{
    std::fprintf(stderr, "hrd-unpack: %s\n%s", qPrintable(why), kUsage);
    return 2;
}

// Gives the word after "RESULT refused". Both out-of-space kinds share "no-space", and a kind
// without a case of its own, None included, becomes "failed".
QString kind_word(hrd::RunFailure::Kind kind)
{
    using Kind = hrd::RunFailure::Kind;
    switch (kind) {
    case Kind::DamagedArchive:
        return QStringLiteral("damaged");
    case Kind::Encrypted:
        return QStringLiteral("password-protected");
    case Kind::Unsupported:
        return QStringLiteral("unsupported");
    case Kind::MissingVolume:
        return QStringLiteral("missing-volume");
    case Kind::Unreadable:
        return QStringLiteral("unreadable");
    case Kind::ExtractorFailed:
        return QStringLiteral("extractor-failed");
    case Kind::DiskFull:
    case Kind::NoSpace:
        return QStringLiteral("no-space");
    case Kind::WriteFailed:
        return QStringLiteral("write-failed");
    default:
        return QStringLiteral("failed");
    }
}

// Copies a ZIP archive as a download writes it: the end first (what an
// install fetches ahead), then the file from its start, telling the pool.
bool copy_growing(const QString& from, const QString& to, hrd::UnpackPool& pool, const QString& name)
{
    QFile in(from);
    QFile out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const int64_t size = in.size();
    // The tail starts as the last 1 MiB: a 10 MiB archive gives 9437184, and one of 1 MiB or less
    // gives 0, so that the whole file is the tail.
    int64_t end_from = std::max<int64_t>(0, size - int64_t{1024} * 1024);
    // The tail should reach back to the start of the ZIP directory. When zip_directory_start()
    // gives an earlier position, the tail is stretched to it and looked at again, in three rounds
    // at most; a start already inside the tail, or none found, ends the search.
    for (int round = 0; round < 3; ++round) {
        in.seek(end_from);
        const std::optional<int64_t> start = hrd::zip_directory_start(in.read(size - end_from), end_from, size);
        if (!start || *start >= end_from)
            break;
        end_from = *start;
    }
    in.seek(end_from);
    auto growing = std::make_shared<hrd::GrowingArchive>(to, size, end_from, in.read(size - end_from));
    // The pool hears of the archive before its first byte is written, with the tail already read,
    // so unpacking can begin while the copy goes on.
    pool.arriving(name, growing);
    in.seek(0);
    int64_t written = 0;
    constexpr qint64 kPiece = qint64{256} * 1024;
    while (!in.atEnd()) {
        const QByteArray piece = in.read(kPiece);
        // flush() hands the piece to the system before grew() reports it; otherwise a reader of
        // the file could be told of bytes still in this QFile's buffer. An empty piece before the
        // end counts as a read error.
        if (piece.isEmpty() || out.write(piece) != piece.size() || !out.flush())
            return false;
        written += piece.size();
        growing->grew(written);
    }
    out.close();
    pool.on_disk(name);
    return true;
}

struct Result {
    qint64 files = 0;
    qint64 bytes = 0;
};

Result count_product(const QString& folder)
{
    Result result;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++result.files;
        // A link counts as a file but adds no bytes, since size() would give that of its target.
        if (!it.fileInfo().isSymLink())
            result.bytes += it.fileInfo().size();
    }
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool growing = !args.isEmpty() && args.first() == QLatin1String("--while-downloading");
    if (growing)
        args.removeFirst();
    if (args.size() < 2)
        return usage(QStringLiteral("a destination and an archive are needed"));
    QString dest = QFileInfo(args.takeFirst()).absoluteFilePath();  // copied into the run's folder function
    const QStringList sources = args;
    // Checked before anything is made on disk, so a mistyped source leaves no folders behind.
    for (const QString& source : sources)
        if (!QFileInfo(source).isFile())
            return usage(QStringLiteral("%1 is not a file").arg(source));
    const QString first = QFileInfo(sources.first()).fileName();
    if (growing && hrd::archive_kind(first) != hrd::ArchiveKind::Zip)
        return usage(QStringLiteral("--while-downloading takes one ZIP archive"));

    const QString archives = QDir(dest).filePath(QStringLiteral("Archives"));
    if (!QDir().mkpath(archives))
        return usage(QStringLiteral("cannot make %1").arg(archives));

    hrd::RunConfig config;
    config.product_title = QStringLiteral("Product");
    config.content_dir = [dest] { return dest; };
    config.del_archives = [] { return false; };
    QStringList names;
    for (const QString& source : sources) {
        names << QFileInfo(source).fileName();
        config.links.push_back({names.last(), QString()});
    }
    QVector<hrd::RunLink> set;
    // Sources that are not archives to extract stay in names and are still copied; they are only
    // left out of the set to unpack.
    for (const hrd::RunLink& link : config.links)
        if (hrd::is_extracted(link.filename) && hrd::archive_kind(link.filename) != hrd::ArchiveKind::Other)
            set.push_back(link);
    hrd::RunContext run(config, {}, nullptr);
    hrd::UnpackPool pool(run, set, names);
    pool.allow_deletions();
    // The sizes come from the sources, as the copies are not made yet. The set can be shorter than
    // the list of sources, so each source is found by its name and not by i.
    for (int i = 0; i < pool.size(); ++i)
        pool.totals().add(pool.link(i).filename, QFileInfo(sources.at(names.indexOf(pool.link(i).filename))).size());
    pool.start(hrd::extraction_pool_size(QThread::idealThreadCount(), config.core_num, std::max(pool.size(), 1)));

    bool copied = true;
    for (int i = 0; i < sources.size(); ++i) {
        const QString to = QDir(archives).filePath(names.at(i));
        QFile::remove(to);
        if (growing) {
            // The call stands left of &&, so later sources are still copied after one has failed,
            // while copied stays false.
            copied = copy_growing(sources.at(i), to, pool, names.at(i)) && copied;
        } else {
            copied = QFile::copy(sources.at(i), to) && copied;
            pool.on_disk(names.at(i));
        }
    }
    // wait() stands first so that it is called even when a copy failed; the failure is read and
    // the files are counted only after it returns.
    const bool ok = pool.wait() && copied;
    std::fflush(stdout);
    const hrd::RunFailure failure = run.failure();
    // Only for a failed copy with nothing recorded by the run; a recorded failure is reported
    // below instead, with its own kind.
    if (!copied && failure.kind == hrd::RunFailure::Kind::None)
        return std::printf("RESULT refused write-failed: cannot copy the archive into %s\n", qPrintable(archives)), 1;
    if (!ok || failure.kind != hrd::RunFailure::Kind::None) {
        std::printf("RESULT refused %s: %s\n", qPrintable(kind_word(failure.kind)),
                    qPrintable(failure.detail.isEmpty() ? hrd::stopped_line(failure) : failure.detail));
        return 1;
    }
    const Result result = count_product(QDir(dest).filePath(config.product_title));
    std::printf("RESULT ok %lld %lld\n", static_cast<long long>(result.files), static_cast<long long>(result.bytes));
    return 0;
}
