/*
 * Builds a product's list of files with their sizes and CRCs, and keeps it as JSON. The list comes
 * from one of three places: ManifestRecorder takes files one at a time, manifest_from_archives
 * derives them from the archives' directories, and manifest_from_disk reads what lies in the
 * product folder. write_manifest and read_manifest turn it into a file and back, at the place
 * manifest_folder and manifest_path work out. Each of the ways in, reading included, passes its
 * paths through is_manifest_path.
 */
#include "core/manifest.h"

#include "core/crc32.h"
#include "core/entry_writer.h"
#include "core/path_safety.h"
#include "core/rar_listing.h"
#include "core/zip_reader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>

#include <zip.h>

#include <limits>
#include <map>

namespace hrd {

namespace {

// read_manifest refuses any other number, so raising it makes the manifests already on disk
// unreadable.
constexpr int kFormat = 1;
const QString kKind = QStringLiteral("halvorn-razarudo-manifest");

// These names are stored in manifests. Changing one makes read_manifest refuse files written with
// the old name.
const char* source_name(Manifest::Source source)
{
    switch (source) {
    case Manifest::Source::Install:
        return "install";
    case Manifest::Source::Archives:
        return "archives";
    case Manifest::Source::Disk:
        return "disk";
    }
    return "install";
}

// Searches by way of source_name, so both directions share one set of names. A new source has to
// be added to the switch there and to the list here.
std::optional<Manifest::Source> source_from_name(const QString& name)
{
    for (auto source : {Manifest::Source::Install, Manifest::Source::Archives, Manifest::Source::Disk}) {
        if (name == QLatin1String(source_name(source)))
            return source;
    }
    return std::nullopt;
}

QJsonObject file_to_json(const ManifestFile& file)
{
    QJsonObject o;
    o.insert(QStringLiteral("path"), file.path);
    // Sizes beyond 2^53 do not survive a JSON number: kept as decimal text.
    o.insert(QStringLiteral("size"), QString::number(file.size));
    // Padded to eight digits, as file_from_json demands: 0x1a2b is written as "00001a2b". An
    // unknown CRC leaves the key out, which is how the reader tells it from a CRC of 0.
    if (file.crc_known)
        o.insert(QStringLiteral("crc32"), QStringLiteral("%1").arg(file.crc, 8, 16, QLatin1Char('0')));
    if (file.link)
        o.insert(QStringLiteral("link"), true);
    if (!file.archive.isEmpty())
        o.insert(QStringLiteral("archive"), file.archive);
    return o;
}

// A path a manifest may hold: relative, cleaned, staying inside the product folder.
bool is_manifest_path(const QString& path)
{
    // The path must already be in its cleaned form: one that cleaning would change is refused
    // here, not corrected.
    return !path.isEmpty() && clean_entry_path(path) == path && is_safe_path_name(path);
}

std::optional<ManifestFile> file_from_json(const QJsonObject& o)
{
    ManifestFile file;
    file.path = o.value(QStringLiteral("path")).toString();
    bool size_ok = false;
    // toString gives an empty text for a JSON number, so a size that is not stored as text fails
    // the conversion and the entry is refused.
    file.size = o.value(QStringLiteral("size")).toString().toLongLong(&size_ok);
    if (!is_manifest_path(file.path) || !size_ok || file.size < 0)
        return std::nullopt;
    const QJsonValue crc = o.value(QStringLiteral("crc32"));
    if (!crc.isUndefined()) {
        bool crc_ok = false;
        const QString text = crc.toString();
        file.crc = text.toUInt(&crc_ok, 16);
        // The length is checked as well because a shortened "1a2b" would still parse as a number.
        if (!crc_ok || text.size() != 8)
            return std::nullopt;
        file.crc_known = true;
    }
    file.link = o.value(QStringLiteral("link")).toBool(false);
    file.archive = o.value(QStringLiteral("archive")).toString();
    return file;
}

// Files of all archives by path, a later archive's file replacing an earlier one's.
class FileSet {
public:
    // The index maps a path to its position in files_. For a path seen before, emplace changes
    // nothing and the entry is overwritten in place: adding a, b and a again leaves the order a,
    // b, with the newer a at position 0.
    void add(ManifestFile file)
    {
        const auto [it, added] = index_.emplace(file.path, files_.size());
        if (added)
            files_.push_back(std::move(file));
        else
            files_[it->second] = std::move(file);
    }
    // Moves the list out while index_ keeps its old positions, so nothing may be added afterwards.
    std::vector<ManifestFile> take() { return std::move(files_); }

private:
    std::map<QString, size_t> index_;
    std::vector<ManifestFile> files_;
};

// The name an entry is written under, or empty when the install leaves it out.
QString installed_name(const QString& stored_name, bool is_dir)
{
    // Folders get no entry of their own; they show only as part of their files' paths.
    if (is_dir || is_finder_metadata(stored_name))
        return {};
    const QString path = clean_entry_path(stored_name);
    // A path that is still not allowed after cleaning also gives an empty name, and both add_zip
    // and add_rar then skip the entry.
    return is_manifest_path(path) ? path : QString();
}

bool add_zip(const QString& archive, FileSet& files, QString* error)
{
    ZipReader reader;
    if (!reader.open(archive)) {
        *error = reader.error();
        return false;
    }
    // The reader checks the directory; libzip's own view of it gives the CRCs.
    int code = 0;
    zip_t* zip = zip_open(QFile::encodeName(archive).constData(), ZIP_RDONLY, &code);
    if (!zip) {
        *error = QStringLiteral("%1 cannot be opened").arg(archive);
        return false;
    }
    const QString name = QFileInfo(archive).fileName();
    for (const ZipEntry& entry : reader.entries()) {
        const QString path = installed_name(entry.name, entry.is_dir);
        if (path.isEmpty())
            continue;
        // A link is listed with size 0 and no CRC, here as in add_rar and manifest_from_disk, so
        // lists from different sources agree on it.
        ManifestFile file{path, entry.is_symlink ? 0 : entry.size, 0, false, entry.is_symlink, name};
        zip_stat_t stat;
        zip_stat_init(&stat);
        // The valid flags tell whether libzip filled in the CRC. If the lookup fails, the file
        // stays in the list with its CRC marked unknown and the archive is not refused.
        if (!entry.is_symlink && zip_stat_index(zip, static_cast<zip_uint64_t>(entry.index), 0, &stat) == 0
            && (stat.valid & ZIP_STAT_CRC)) {
            file.crc = stat.crc;
            file.crc_known = true;
        }
        files.add(std::move(file));
    }
    // Closes the archive without writing anything back to it.
    zip_discard(zip);
    return true;
}

// Like add_zip, but one listing gives names, sizes and CRCs together. Entries carry the name of
// the archive passed in, whichever volume holds their data.
bool add_rar(const QString& archive, FileSet& files, QString* error)
{
    const RarListing listing = list_rar_set(archive);
    if (!listing.ok) {
        *error = listing.error;
        return false;
    }
    const QString name = QFileInfo(archive).fileName();
    for (const RarEntry& entry : listing.entries) {
        const QString path = installed_name(entry.name, entry.is_dir);
        if (path.isEmpty())
            continue;
        const bool crc_known = entry.has_crc && !entry.is_link;
        files.add(ManifestFile{path, entry.is_link ? 0 : entry.size, entry.crc, crc_known, entry.is_link, name});
    }
    return true;
}

// Matches three shapes: a file name ending in ".hrd-unpacking", a file name such as
// ".hrd-7.unpacking", and anything whose relative path begins with ".unpacking-". The first two
// are looked for at any depth, the last only at the top of the product folder.
bool is_unpacking_leftover(const QString& relative)
{
    const QString name = relative.section(QLatin1Char('/'), -1);
    return name.endsWith(QLatin1String(".hrd-unpacking"))
           || (name.startsWith(QLatin1String(".hrd-")) && name.endsWith(QLatin1String(".unpacking")))
           || relative.startsWith(QLatin1String(".unpacking-"));
}

}  // namespace

ManifestRecorder::ManifestRecorder(QString product_title)
{
    manifest_.product = std::move(product_title);
    manifest_.source = Manifest::Source::Install;
}

// Returns false and records nothing for a path a manifest may not hold. The mutex lets several
// threads record at once, and a file recorded again replaces its earlier entry at the same
// position.
bool ManifestRecorder::record(ManifestFile file)
{
    if (!is_manifest_path(file.path))
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [it, added] = index_.emplace(file.path, manifest_.files.size());
    if (added)
        manifest_.files.push_back(std::move(file));
    else
        manifest_.files[it->second] = std::move(file);
    return true;
}

// Returns a copy made under the lock, so later calls of record do not change what the caller
// holds.
Manifest ManifestRecorder::manifest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return manifest_;
}

int64_t Manifest::total_size() const
{
    int64_t total = 0;
    for (const ManifestFile& file : files) {
        // Compares against the room left, because adding first could overflow. With total at the
        // maximum less 10, a file of 10 still fits, and one of 11 makes the result stay at the
        // maximum. This relies on sizes not being negative.
        if (file.size > std::numeric_limits<int64_t>::max() - total)
            return std::numeric_limits<int64_t>::max();
        total += file.size;
    }
    return total;
}

// Works from its arguments alone and does not ask which system it runs on, so the folder for any
// platform can be worked out on any other.
QString manifest_folder(Platform platform, const QString& home, const QString& state_home,
                        const QString& local_app_data)
{
    QString base;
    switch (platform) {
    case Platform::Linux:
        // A relative or empty state_home is ignored in favour of the default under home.
        base = QDir::isAbsolutePath(state_home) ? state_home : home + QStringLiteral("/.local/state");
        break;
    case Platform::MacOS:
        base = home + QStringLiteral("/Library/Application Support");
        break;
    case Platform::Windows: {
        const QString local = QString(local_app_data).replace(QLatin1Char('\\'), QLatin1Char('/'));
        // Tested by hand because QDir::isAbsolutePath follows the rules of the system the program
        // runs on. "C:/Users" passes and "C:" alone does not; a network path starting with "//" is
        // accepted on the next line.
        const bool absolute = local.size() > 2 && local.at(1) == QLatin1Char(':') && local.at(2) == QLatin1Char('/');
        base = absolute || local.startsWith(QLatin1String("//")) ? local : home + QStringLiteral("/AppData/Local");
        break;
    }
    }
    return QDir::cleanPath(base + QStringLiteral("/halvorn_razarudo/manifests"));
}

QString manifest_path(const QString& folder, const QString& product_title)
{
    // Percent-encoding leaves letters, digits and "-._~": never a separator, a
    // dot-only name or a character a file system refuses.
    QString name = QString::fromLatin1(QUrl::toPercentEncoding(product_title));
    // Encoding can triple the length of a title or more, while common file systems stop at 255
    // bytes for a name. A title that gives an empty, long or dot-led name is stored under its
    // SHA-1 instead, 40 hex digits that are the same each time, so the manifest is found again. "A
    // B" simply becomes "A%20B.json".
    if (name.isEmpty() || name.size() > 200 || name.startsWith(QLatin1Char('.')))
        name = QString::fromLatin1(QCryptographicHash::hash(product_title.toUtf8(), QCryptographicHash::Sha1).toHex());
    return QDir::cleanPath(folder) + QLatin1Char('/') + name + QStringLiteral(".json");
}

bool write_manifest(const QString& path, const Manifest& manifest, QString* error)
{
    QJsonArray files;
    for (const ManifestFile& file : manifest.files)
        files.append(file_to_json(file));
    QJsonObject root;
    root.insert(QStringLiteral("kind"), kKind);
    root.insert(QStringLiteral("format"), kFormat);
    root.insert(QStringLiteral("product"), manifest.product);
    root.insert(QStringLiteral("source"), QLatin1String(source_name(manifest.source)));
    // Written only when false; read_manifest takes a missing key as true.
    if (!manifest.complete)
        root.insert(QStringLiteral("complete"), false);
    root.insert(QStringLiteral("files"), files);

    // The result is not checked here: without the folder, the open below fails and reports it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
    // leaves an earlier manifest as it was.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(root).toJson(QJsonDocument::Compact)) < 0
        || !out.commit()) {
        if (error)
            *error = QStringLiteral("Cannot write %1: %2").arg(path, out.errorString());
        return false;
    }
    return true;
}

std::optional<Manifest> read_manifest(const QString& path, QString* error)
{
    auto fail = [&](const QString& why) -> std::optional<Manifest> {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        return std::nullopt;
    };
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return fail(in.errorString());
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(in.readAll(), &parse);
    const QJsonObject root = doc.object();
    // A document that is not an object gives an empty root, so it fails on the missing kind.
    if (parse.error != QJsonParseError::NoError || root.value(QStringLiteral("kind")).toString() != kKind)
        return fail(QStringLiteral("not a manifest"));
    if (root.value(QStringLiteral("format")).toInt() != kFormat)
        return fail(QStringLiteral("a manifest of another format"));
    const auto source = source_from_name(root.value(QStringLiteral("source")).toString());
    if (!source)
        return fail(QStringLiteral("unknown source"));
    Manifest manifest;
    manifest.product = root.value(QStringLiteral("product")).toString();
    manifest.source = *source;
    manifest.complete = root.value(QStringLiteral("complete")).toBool(true);
    std::map<QString, bool> seen;
    for (const auto& value : root.value(QStringLiteral("files")).toArray()) {
        auto file = file_from_json(value.toObject());
        // One bad entry refuses the whole manifest, so a caller does not get a list that is
        // silently short. An array element that is not an object ends here too, as its path is
        // empty.
        if (!file)
            return fail(QStringLiteral("a file entry is damaged or leaves the product folder"));
        // Of two entries with one path the first is kept, unlike in FileSet and ManifestRecorder,
        // where the later one wins.
        if (seen.emplace(file->path, true).second)
            manifest.files.push_back(std::move(*file));
    }
    return manifest;
}

// The order of the archives matters, as a later one's files replace earlier ones of the same path.
// The first archive that fails ends the work without a manifest.
std::optional<Manifest> manifest_from_archives(const QString& product_title, const QStringList& archives,
                                               QString* error)
{
    QString why;
    FileSet files;
    for (const QString& archive : archives) {
        // Only the ending decides: whatever does not end in ".rar", in upper or lower case, is
        // opened as a ZIP.
        const bool rar = archive.endsWith(QLatin1String(".rar"), Qt::CaseInsensitive);
        if (!QFileInfo::exists(archive))
            why = QStringLiteral("%1 is not on disk").arg(archive);
        else if (!(rar ? add_rar(archive, files, &why) : add_zip(archive, files, &why)) && why.isEmpty())
            why = QStringLiteral("%1 cannot be listed").arg(archive);
        // An empty reason stands for success, which is why a failure that brought no text of its
        // own is given one just above.
        if (!why.isEmpty()) {
            if (error)
                *error = why;
            return std::nullopt;
        }
    }
    return Manifest{product_title, Manifest::Source::Archives, files.take(), true};
}

// Reads in pieces of 1 MiB and carries the CRC from one to the next, so memory use does not grow
// with the file. An empty file gives 0; a failed open or read gives nullopt, which callers must
// keep apart from that 0.
std::optional<uint32_t> file_crc32(const QString& path)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::vector<char> buffer(1 << 20);
    uint32_t crc = 0;
    for (;;) {
        const qint64 got = in.read(buffer.data(), static_cast<qint64>(buffer.size()));
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        crc = crc32_update(crc, buffer.data(), static_cast<size_t>(got));
    }
    return crc;
}

std::optional<Manifest> manifest_from_disk(const QString& product_title, const QString& product_folder, QString* error)
{
    const QDir root(product_folder);
    if (!QFileInfo(product_folder).isDir()) {
        if (error)
            *error = QStringLiteral("%1 is not a folder").arg(product_folder);
        return std::nullopt;
    }
    Manifest manifest{product_title, Manifest::Source::Disk, {}, true};
    // System is needed for links whose target is gone, which Qt otherwise leaves out. Without
    // FollowSymlinks the walk does not enter linked folders, so it stays inside the product folder
    // and cannot run in circles.
    QDirIterator it(product_folder, QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString full = it.next();
        const QFileInfo info = it.fileInfo();
        const QString relative = root.relativeFilePath(full);
        // A name that a manifest may not hold is skipped; kept in the list, it would make
        // read_manifest refuse the whole file later.
        if (is_unpacking_leftover(relative) || !is_manifest_path(relative))
            continue;
        ManifestFile file{relative, 0, 0, false, info.isSymLink(), QString()};
        // A link is not opened, since reading it would give the CRC of its target.
        if (!file.link) {
            const auto crc = file_crc32(full);
            // One unreadable file ends the whole listing, as leaving it out would make the
            // manifest look whole without it.
            if (!crc) {
                if (error)
                    *error = QStringLiteral("%1 cannot be read").arg(full);
                return std::nullopt;
            }
            file.size = info.size();
            file.crc = *crc;
            file.crc_known = true;
        }
        manifest.files.push_back(std::move(file));
    }
    return manifest;
}

}  // namespace hrd
