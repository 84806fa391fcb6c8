// Writes the archive seeds of the fuzz corpus (fuzz/corpus/<target>/) with
// the demo's fixture writers: small ZIP archives (deflated, stored, with
// unsafe names, with Unix links, with junk after the end) and stored RAR 4
// archives and sets (every volume put one after the other, as the RAR
// targets cut their input). The text seeds are kept by hand.
//   hrd-fuzz-seeds <fuzz/corpus>

#include "demo/fixtures.h"
#include "demo/rar_writer.h"

#include <zip.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace hrd::demo;

namespace {

using Entries = std::vector<std::pair<QString, QByteArray>>;

// Prints the reason and gives false in each case, so callers can end a || chain with it or return
// it straight from a bool function.
bool fail(const QString& what)
{
    std::fprintf(stderr, "hrd-fuzz-seeds: %s\n", qPrintable(what));
    return false;
}

QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool save(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return (file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size())
           || fail(QStringLiteral("cannot write %1").arg(path));
}

// Marks the named entries as Unix symbolic links (their data is the target).
bool make_links(const QString& path, const QStringList& names)
{
    int error = 0;
    zip_t* za = zip_open(QFile::encodeName(path).constData(), 0, &error);
    if (!za)
        return fail(QStringLiteral("cannot reopen %1").arg(path));
    for (const QString& name : names) {
        const zip_int64_t index = zip_name_locate(za, name.toUtf8().constData(), 0);
        // A name not found gives a negative index. For an entry marked as made on Unix, the high
        // 16 bits of the external attributes hold the file mode: octal 0120777 is a symbolic link
        // with full permissions, 0xA1FF, which becomes 0xA1FF0000 once shifted.
        if (index < 0
            || zip_file_set_external_attributes(za, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, 0120777u << 16) < 0) {
            // Frees the handle without writing, so the archive on disk stays as it was, with none
            // of the earlier marks.
            zip_discard(za);
            return fail(QStringLiteral("cannot mark %1 as a link").arg(name));
        }
    }
    // The marks reach the disk only here: libzip holds changes back until the archive is closed.
    return zip_close(za) == 0 || fail(QStringLiteral("cannot write %1").arg(path));
}

// ZIP archives as other archivers write them: every method libarchive
// reads, a self-extracting program in front, names in a legacy code page
// (with "\\" separators and a Unicode path field), MS-DOS folders.
bool other_archivers_seeds(const QString& dir)
{
    const QByteArray tone = make_wav_tone(440, 0.01, 8000);
    std::vector<RawZipEntry> methods;
    for (const uint16_t method : {12, 14, 93, 95}) {
        RawZipEntry entry;
        entry.name = "Samples/m" + QByteArray::number(method) + ".wav";
        entry.data = tone;
        entry.method = method;
        methods.push_back(entry);
    }
    RawZipEntry folder;
    // With no closing slash in the name, the MS-DOS directory attribute 0x10 is what tells this
    // folder from an empty file.
    folder.name = "Samples";
    folder.host = 0;
    folder.external = 0x10;
    RawZipEntry legacy;
    // The bytes 0x82 and 0x95 are not valid UTF-8 here, so the name cannot be read as such.
    legacy.name = "Samples\\caf\x82\\\x95\\.txt";
    legacy.data = "legacy";
    legacy.host = 0;
    RawZipEntry unicode;
    unicode.name = "File \x94.txt";
    unicode.data = "unicode";
    unicode.host = 0;
    // The raw name goes in too, because a Unicode path field holds a checksum of it, by which a
    // reader tells that the two names still belong together.
    unicode.extra = unicode_path_field(unicode.name, "File \xc3\xb6.txt");
    const std::vector<RawZipEntry> names{folder, legacy, unicode};
    // The chain stops at the first failure. The prefixed archives have 202 bytes in front (2 +
    // 200).
    return write_raw_zip(dir + "/methods.zip", methods) && write_raw_zip(dir + "/names.zip", names)
           && write_raw_zip(dir + "/prefixed.zip", names, QByteArray("MZ") + QByteArray(200, 'x'))
           && write_raw_zip(dir + "/prefixed-absolute.zip", methods, QByteArray("MZ") + QByteArray(200, 'x'), true);
}

// The repair seeds are built from archives that this function has written to dir, so those writes
// must come first.
bool zip_seeds(const QString& dir, const QString& repair_dir)
{
    const QByteArray tone = make_wav_tone(440, 0.01, 8000);
    const Entries plain{{"Samples/", {}},
                        {"Samples/Low/a.wav", tone},
                        {"Samples/Low/notes.txt", "low notes\n"},
                        {"readme.txt", QByteArray(300, 'r')}};
    // Samples/../../up.txt goes down one folder and up two, so it ends one level above the
    // unpacking folder although it begins with an ordinary name.
    const Entries unsafe{{"../evil.txt", "e"},
                         {"/abs.txt", "a"},
                         {"C:/win.txt", "w"},
                         {"./C:/drive.txt", "d"},
                         {":res.txt", "r"},
                         {"Samples/planted.txt", "p"},
                         {"a\\b\\back.txt", "b"},
                         {".DS_Store", "m"},
                         {"__MACOSX/._a.wav", "m"},
                         {"kept.txt", "replaced"},
                         {"Samples/../../up.txt", "u"}};
    // The data is a link's target for the entries that make_links names below. As text, dot/..
    // cancels out to the folder itself; followed on disk, dot leads to that folder and .. then to
    // its parent, so back points outside.
    const Entries links{{"Samples/", {}},
                        {"Samples/a.wav", tone},
                        {"Samples/same", "a.wav"},
                        {"up", ".."},
                        {"dot", "."},
                        {"back", "dot/.."},
                        {"in", "Samples/../Samples/a.wav"},
                        {"abs", "/etc/passwd"},
                        {"Samples/through/x.txt", "x"}};
    // links.zip has to exist as ordinary entries before make_links can reopen and mark it.
    // empty.zip is an end record alone: 4 signature bytes and 18 zeros make the 22 bytes of a
    // record with no entries and no comment.
    if (!write_zip(dir + "/plain.zip", plain) || !write_zip(dir + "/stored.zip", plain, false)
        || !write_zip(dir + "/unsafe.zip", unsafe) || !write_zip(dir + "/links.zip", links, false)
        || !make_links(dir + "/links.zip", {"Samples/same", "up", "dot", "back", "in", "abs"})
        || !save(dir + "/empty.zip", QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0')))
        return false;
    if (!other_archivers_seeds(dir))
        return false;
    // Junk after the end record: the case the repair is for.
    const QByteArray junk = read_all(dir + "/plain.zip") + QByteArray("\r\n<html>trailing junk</html>\r\n");
    return save(repair_dir + "/junk.zip", junk) && save(repair_dir + "/plain.zip", read_all(dir + "/plain.zip"))
           && save(repair_dir + "/empty.zip", read_all(dir + "/empty.zip"));
}

bool rar_seeds(const QStringList& dirs)
{
    // The folder and its archives are deleted when work goes out of scope, so they are copied to
    // dirs before the return.
    QTemporaryDir work;
    if (!work.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const QByteArray tone = make_wav_tone(330, 0.01, 8000);
    std::vector<RarItem> single{RarItem("Samples", {}, true), RarItem("Samples/a.wav", tone),
                                RarItem(QStringLiteral("Samples/Café Ünï.wav"), "cafe"),
                                RarItem::link("Samples/same", "a.wav"), RarItem::link("up", "..")};
    const std::vector<RarItem> unsafe{RarItem("../evil.txt", "e"),        RarItem("C:\\win.txt", "w"),
                                      RarItem(":res.txt", "r"),           RarItem("Samples/planted.txt", "p"),
                                      RarItem::link("escape", "../../x"), RarItem("kept.txt", "replaced")};
    if (!write_rar(work.filePath("single.rar"), single) || !write_rar(work.filePath("unsafe.rar"), unsafe))
        return fail(QStringLiteral("cannot write the RAR seeds"));
    const QStringList set =
        write_rar_set(work.path(), "set", {RarItem("Samples/a.wav", tone), RarItem("b.txt", "bbbb")}, 96);
    if (set.isEmpty())
        return fail(QStringLiteral("cannot write the RAR set"));
    QByteArray joined;
    for (const QString& volume : set)
        joined += read_all(volume);
    for (const QString& dir : dirs) {
        if (!save(dir + "/single.rar", read_all(work.filePath("single.rar")))
            || !save(dir + "/unsafe.rar", read_all(work.filePath("unsafe.rar"))) || !save(dir + "/set.rar", joined))
            return false;
    }
    return true;
}

}  // namespace

// Ends with 0 when the seeds are written, 1 when a folder or seed fails and 2 for wrong arguments.
// The comma operator drops the false from fail, which as an exit code would be 0, a success.
int main(int argc, char** argv)
{
    if (argc != 2)
        return fail(QStringLiteral("usage: hrd-fuzz-seeds <fuzz/corpus>")), 2;
    const QString corpus = QString::fromLocal8Bit(argv[1]);
    const QString zip_dir = corpus + "/zip_extract";
    const QString repair_dir = corpus + "/zip_repair";
    const QStringList rar_dirs{corpus + "/rar_listing", corpus + "/rar_extract"};
    // save creates no folders, so they are made first; mkpath also succeeds where a folder exists
    // already, so the program can run again.
    for (const QString& dir : QStringList{zip_dir, repair_dir} + rar_dirs)
        if (!QDir().mkpath(dir))
            return fail(QStringLiteral("cannot make %1").arg(dir)), 1;
    return zip_seeds(zip_dir, repair_dir) && rar_seeds(rar_dirs) ? 0 : 1;
}
