/*
 * Gives the fuzz targets a private folder tree on disk, turns raw input into RAR volumes with
 * matching header checksums, and inspects what an extraction left behind. One process-wide folder
 * is made on first use, and each sandbox empties and reuses the same "run" folder deep inside it,
 * so two sandboxes must not be alive at once. An archive target writes its volumes, runs the
 * extraction and then calls check, which compares listings of the tree with a snapshot taken at
 * construction and resolves links by hand. A property that fails ends in require, which aborts the
 * process.
 */
#include "fuzz_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace hrd::fuzz {

namespace {

// The process's own folder below the system's temporary folder, with the
// base three levels below it, so that an escape of a few levels is still seen.
struct Top {
    // The outermost folder, which is removed as a whole; base lies inside it and holds the
    // sandbox.
    QString top;
    QString base;
    Top()
    {
        // mkdtemp replaces the X's in this buffer, so the pattern has to be writable and the real
        // name is read back from it.
        QByteArray pattern = QFile::encodeName(QDir::tempPath() + QStringLiteral("/hrd-fuzz-XXXXXX"));
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        top = QFile::decodeName(pattern);
        base = top + QStringLiteral("/d1/d2/d3");
        if (!QDir().mkpath(base)) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(base));
            std::abort();
        }
    }
    // abort() runs no static destructors, so after a failed require the folder stays on disk.
    ~Top() { QDir(top).removeRecursively(); }
};

Top& top()
{
    static Top t;
    return t;
}

// Gives an empty string when path is no link or cannot be read. readlink adds no terminator, so
// its count sets the length; a target longer than the buffer is cut at 4096 bytes.
std::string read_link(const std::string& path)
{
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0)
        return {};
    target.resize(static_cast<size_t>(n));
    return target;
}

// Empty parts are dropped: "/a//b/" gives "a" and "b". The leading slash is lost as well, so
// callers test for an absolute target themselves.
std::deque<std::string> parts_of(const std::string& path)
{
    std::deque<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// "/a/b" gives "/a", while "/a" and "/" both give "/", so ".." at the root stays there.
std::string parent_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Little-endian, with no bounds check: the caller makes sure that at + 1 is inside b. The casts to
// quint8 stop a signed char from spreading its sign into the upper bits.
quint32 u16(const QByteArray& b, int at)
{
    return static_cast<quint8>(b[at]) | (static_cast<quint32>(static_cast<quint8>(b[at + 1])) << 8);
}

quint32 u32(const QByteArray& b, int at)
{
    return u16(b, at) | (u16(b, at + 2) << 16);
}

void put16(QByteArray& b, int at, quint32 v)
{
    b[at] = static_cast<char>(v & 0xff);
    b[at + 1] = static_cast<char>((v >> 8) & 0xff);
}

void put32(QByteArray& b, int at, quint32 v)
{
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}

quint32 crc_of(const char* data, qint64 size)
{
    return static_cast<quint32>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Reads seven bits per byte, lowest group first, while the high bit is set: 0x85 0x02 gives 5 + (2
// << 7) = 261. It moves at past the bytes read, and returns false when end or ten bytes are
// reached without a closing byte.
bool vint(const QByteArray& b, int& at, int end, quint64& value)
{
    value = 0;
    for (int shift = 0; shift < 64 && at < end; shift += 7) {
        const quint8 byte = static_cast<quint8>(b[at++]);
        value |= static_cast<quint64>(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// RAR 1.5 - 4.x blocks: HEAD_CRC is the low half of the CRC32 of the header from HEAD_TYPE on.
void fix_rar4(QByteArray& v, qint64 pos)
{
    while (pos + 7 <= v.size()) {
        const int at = static_cast<int>(pos);
        const quint32 head_size = u16(v, at + 5);
        // A size below 7 cannot cover the fields just read, and zero would keep the walk on the
        // same block forever.
        if (head_size < 7 || pos + head_size > v.size())
            return;
        const quint8 type = static_cast<quint8>(v[at + 2]);
        const quint32 flags = u16(v, at + 3);
        // The checksum is written before the data size is judged, so a block whose data runs past
        // the volume still gets a matching header.
        put16(v, at, crc_of(v.constData() + at + 2, head_size - 2) & 0xffff);
        quint64 add = 0;
        // These two types carry a data size at offset 7, with its upper 32 bits at offset 32 when
        // flag 0x100 is set. Other blocks have one just when flag 0x8000 is set.
        if ((type == 0x74 || type == 0x7a) && head_size >= 32) {
            add = u32(v, at + 7);
            if ((flags & 0x100) && head_size >= 40)
                add |= static_cast<quint64>(u32(v, at + 32)) << 32;
        } else if ((flags & 0x8000) && head_size >= 11) {
            add = u32(v, at + 7);
        }
        // Bounding add by the volume's size first keeps the signed sum below from overflowing.
        if (type == 0x7b || add > static_cast<quint64>(v.size()))
            return;
        pos += head_size + static_cast<qint64>(add);
    }
}

// RAR 5 blocks: CRC32 of the header size field and the header.
void fix_rar5(QByteArray& v, qint64 pos)
{
    while (pos + 5 < v.size()) {
        int at = static_cast<int>(pos) + 4;
        quint64 header_size = 0;
        // The size field may take at most three bytes, and it counts from the byte after itself.
        // Comparing it with the bytes left makes the cast to int below lossless.
        if (!vint(v, at, std::min(v.size(), at + 3), header_size) || header_size == 0
            || header_size > static_cast<quint64>(v.size() - at))
            return;
        const int header_end = at + static_cast<int>(header_size);
        // With pos 8 and a one-byte size field holding 10, at is 13 and header_end 23, so the
        // checksum covers the 11 bytes from 12 to 22.
        put32(v, static_cast<int>(pos), crc_of(v.constData() + pos + 4, header_end - pos - 4));
        quint64 type = 0, flags = 0, extra = 0, data = 0;
        if (!vint(v, at, header_end, type) || !vint(v, at, header_end, flags))
            return;
        // The extra size is read just to reach the data size behind it; the extra area is part of
        // the header, so it is not added to pos.
        if ((flags & 1) && !vint(v, at, header_end, extra))
            return;
        if ((flags & 2) && !vint(v, at, header_end, data))
            return;
        if (type == 5 || data > static_cast<quint64>(v.size() - header_end))
            return;
        pos = header_end + static_cast<qint64>(data);
    }
}

}  // namespace

void init()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // Reports go to standard error, which stays open. A failure here costs quiet output and
    // nothing else, so the run goes on.
    if (!std::freopen("/dev/null", "w", stdout))
        std::perror("freopen");
    top();
}

void require(bool cond, const char* what, const QString& detail)
{
    if (cond)
        return;
    std::fprintf(stderr, "\n*** property violated: %s\n%s\n", what, qPrintable(detail));
    std::fflush(stderr);
    std::abort();
}

Sandbox::Sandbox() : base_(top().base), root_(top().base + QStringLiteral("/run"))
{
    // Clears anything an earlier input left under the same name.
    QDir(root_).removeRecursively();
    require(QDir().mkpath(root_), "the sandbox can be made", root_);
}

Sandbox::~Sandbox()
{
    QDir(root_).removeRecursively();
}

QStringList Sandbox::beside_root() const
{
    QStringList found;
    // The walk starts at the outermost folder, not at base, so items written up to three levels
    // above base show up. The names carry their type mark: a "d1" turned into a link is listed as
    // "d1@" and reported.
    const QString top_folder = top().top;
    for (const QString& item : tree(top_folder)) {
        if (item == QLatin1String("d1/") || item == QLatin1String("d1/d2/") || item == QLatin1String("d1/d2/d3/")
            || item == QLatin1String("d1/d2/d3/run/") || item.startsWith(QLatin1String("d1/d2/d3/run/")))
            continue;
        found << item;
    }
    return found;
}

QStringList tree(const QString& folder)
{
    QStringList items;
    // On Unix the System flag makes the iterator list broken links too, which an extraction may
    // well leave.
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const int prefix = QDir(folder).absolutePath().size() + 1;
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        QString relative = info.absoluteFilePath().mid(prefix);
        // The link test comes first because isDir follows links and would mark a link to a folder
        // as a folder.
        if (info.isSymLink())
            relative += QLatin1Char('@');
        else if (info.isDir())
            relative += QLatin1Char('/');
        items << relative;
    }
    // The iterator promises no order, and check compares two listings for equality.
    items.sort();
    return items;
}

QString physical_target(const QString& link)
{
    const std::string link_path = QFile::encodeName(link).toStdString();
    // Just the parent is resolved, since realpath on the whole path would follow the link itself
    // and fail on a missing target.
    char* parent = ::realpath(parent_of(link_path).c_str(), nullptr);
    if (!parent)
        return {};
    std::string current = parent;
    std::free(parent);
    std::string target = read_link(link_path);
    if (!target.empty() && target[0] == '/')
        current = "/";
    std::deque<std::string> parts = parts_of(target);
    int hops = 0;
    // Invariant: current holds no links, so ".." can be taken off as text. For a link in "/r/p" to
    // "../b/c", current goes "/r", "/r/b", "/r/b/c"; if "/r/b" links to "x", the parts become "x",
    // "c" and the result is "/r/x/c".
    while (!parts.empty()) {
        const std::string part = parts.front();
        parts.pop_front();
        if (part == ".")
            continue;
        if (part == "..") {
            current = parent_of(current);
            continue;
        }
        const std::string next = current == "/" ? "/" + part : current + "/" + part;
        struct stat st {};
        // A part that does not exist (or is no folder) is taken as a folder to be.
        if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // The 41st link on the way is treated as a loop.
            if (++hops > 40)
                return {};
            const std::string more = read_link(next);
            if (!more.empty() && more[0] == '/')
                current = "/";
            std::deque<std::string> more_parts = parts_of(more);
            parts.insert(parts.begin(), more_parts.begin(), more_parts.end());
            continue;
        }
        current = next;
    }
    return QFile::decodeName(QByteArray::fromStdString(current));
}

bool is_within(const QString& path, const QString& folder)
{
    // The slash keeps "/a/bc" from counting as inside "/a/b".
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

void require_links_inside(const QString& folder)
{
    // physical_target returns resolved paths, so the folder must be resolved too; otherwise a
    // temporary folder reached through a link would make inner links look like outside ones.
    char* real = ::realpath(QFile::encodeName(folder).constData(), nullptr);
    require(real != nullptr, "the folder can be resolved", folder);
    const QString root = QFile::decodeName(real);
    std::free(real);
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isSymLink())
            continue;
        const QString target = physical_target(path);
        require(target.isEmpty() || is_within(target, root), "a link made by the extraction leads outside",
                QStringLiteral("%1 -> %2 (%3)").arg(path, it.fileInfo().symLinkTarget(), target));
    }
}

QStringList write_rar_volumes(const QString& folder, const uint8_t* data, size_t size)
{
    // The lengths are given explicitly because the RAR 4 signature ends in a zero byte. The six
    // bytes here are common to both formats, so one search finds either.
    static const QByteArray signature("Rar!\x1a\x07", 6);
    static const QByteArray rar4("Rar!\x1a\x07\x00", 7);
    static const QByteArray rar5("Rar!\x1a\x07\x01\x00", 8);
    const QByteArray input = bytes_of(data, size);
    std::vector<int> starts{0};
    // Starting at 1 leaves a signature at 0 to the first volume, which also keeps any bytes before
    // the first signature. Signatures at 0, 500 and 900 in 1200 bytes give volumes of 500, 400 and
    // 300 bytes.
    for (int at = input.indexOf(signature, 1); at > 0 && starts.size() < 16; at = input.indexOf(signature, at + 1))
        starts.push_back(at);
    QStringList paths;
    for (size_t i = 0; i < starts.size(); ++i) {
        const int end = i + 1 < starts.size() ? starts[i + 1] : input.size();
        QByteArray volume(input.constData() + starts[i], end - starts[i]);  // a copy of its own
        if (volume.startsWith(rar5))
            fix_rar5(volume, rar5.size());
        else if (volume.startsWith(rar4))
            fix_rar4(volume, rar4.size());
        const QString name =
            starts.size() == 1 ? QStringLiteral("set.rar") : QStringLiteral("set.part%1.rar").arg(i + 1);
        paths << folder + QLatin1Char('/') + name;
        write_file(paths.last(), volume.constData(), static_cast<size_t>(volume.size()));
    }
    return paths;
}

ExtractionSandbox::ExtractionSandbox(bool plant_links) : planted_(plant_links)
{
    require(QDir().mkpath(archives()) && QDir().mkpath(outside()), "the folders can be made");
    if (planted_) {
        require(QDir().mkpath(product()), "the product folder can be made");
        write_file(outside() + QStringLiteral("/kept.txt"), "kept", 4);
        require(QFile::link(outside(), product() + QStringLiteral("/Samples"))
                    && QFile::link(outside() + QStringLiteral("/kept.txt"), product() + QStringLiteral("/kept.txt")),
                "the links can be made");
    }
    // Taken after the planting, so that kept.txt belongs to the expected state.
    outside_before_ = tree(outside());
}

void ExtractionSandbox::check(const QStringList& archive_files) const
{
    require(box_.beside_root().isEmpty(), "nothing appears beside the sandbox",
            box_.beside_root().join(QLatin1Char('\n')));
    require(tree(outside()) == outside_before_, "nothing changes in a folder a link points to",
            tree(outside()).join(QLatin1Char('\n')));
    if (planted_) {
        // The listing above compares names alone, so an overwritten file is noticed by reading its
        // content.
        QFile kept(outside() + QStringLiteral("/kept.txt"));
        require(kept.open(QIODevice::ReadOnly) && kept.readAll() == "kept", "a file a link points to is kept");
    }
    for (const QString& item : tree(root())) {
        // A real product folder is listed with a final slash and matches the first prefix; one
        // replaced by a link ends in "@" and is refused.
        const bool allowed = item.startsWith(QLatin1String("Contents/Product/")) || item == QLatin1String("Contents/")
                             || item == QLatin1String("Contents/Archives/") || item == QLatin1String("Outside/")
                             || item.startsWith(QLatin1String("Outside/"))
                             || archive_files.contains(root() + QLatin1Char('/') + item);
        require(allowed, "nothing appears outside the product folder", item);
    }
    // Planted links lead outside on purpose and would fail this check.
    if (!planted_ && QFileInfo(product()).isDir())
        require_links_inside(product());
}

void write_file(const QString& path, const char* data, size_t size)
{
    QFile file(path);
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                && file.write(data, static_cast<qint64>(size)) == static_cast<qint64>(size),
            "the input can be written", path);
}

}  // namespace hrd::fuzz
