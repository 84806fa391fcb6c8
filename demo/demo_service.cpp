/*
 * Runs a small HTTP vendor service on the loopback address, with sign-in, catalogue, pictures,
 * archives and download reports, and can make its archive answers fail in scripted ways. Worker
 * threads run the route handlers while the owner changes products, faults and delays; both sides
 * meet in Impl under one mutex, which handlers release before they wait or stream. A sign-in
 * answers with the catalogue as JSON, whose links lead back to the picture and archive routes.
 * Generate the default files before serving them. Starting and stopping is serialised by a second
 * mutex, because a timed outage restarts the server from its own thread.
 */
#include "demo/demo_service.h"

#include "core/log.h"
#include "demo/fixtures.h"
#include "demo/rar_writer.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace hrd::demo {

// The key depends on the name alone: "dk-" plus the first 20 hex digits of its SHA-1, 23
// characters in all. It stays the same across restarts, so saved report counts still find their
// file; two entries with one file name share a key and thus a count.
QString default_file_key(const QString& filename)
{
    return QStringLiteral("dk-")
           + QString::fromLatin1(
               QCryptographicHash::hash(filename.toUtf8(), QCryptographicHash::Sha1).toHex().left(20));
}

namespace {

const char* const kHost = "127.0.0.1";
const char* const kStampName = "catalogue.stamp";
// Compared in full with the stamp file, so changing this text makes existing data folders build
// their catalogue again.
const char* const kStampText = "hrd demo catalogue 1\n";
const char* const kReleasedName = "update_released";
const char* const kReportsName = "reports.json";
// Upper limit of one piece of an archive body. Each piece gets its own buffer, so this also bounds
// the memory a transfer takes at a time.
constexpr size_t kChunk = size_t{64} * 1024;

// The title is escaped, the body goes in as it is, so callers must pass finished markup. Both
// values are filled in by one arg() call; a "%2" inside a title is therefore not taken for a
// placeholder.
std::string html_page(const QString& title, const QString& body)
{
    const QString page = QStringLiteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%1</title>"
                                        "<style>body{font-family:sans-serif;background:#2f2f2f;color:#fff;margin:40px}"
                                        "a{color:#6cc3cf}</style></head>\n<body><h1>%1</h1>\n%2\n</body></html>\n")
                             .arg(title.toHtmlEscaped(), body);
    return page.toStdString();
}

std::string json_text(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

QString from_std(const std::string& s)
{
    return QString::fromUtf8(s.data(), int(s.size()));
}

// Reads "+" as a space, as clients that encode addresses like form data write it. Request paths
// are counted under this form too.
QString plus_to_space(QString s)
{
    s.replace(QLatin1Char('+'), QLatin1Char(' '));
    return s;
}

// Checks the client credentials, which are separate from the customer's user name and password in
// the sign-in form. A missing header gives an empty value and is refused.
bool basic_auth_ok(const httplib::Request& req, const DemoAccount& account)
{
    const std::string header = req.get_header_value("Authorization");
    const QByteArray value = QByteArray::fromStdString(header).trimmed();
    // The scheme name is compared without regard to case; the six characters of "basic " are then
    // cut off before decoding.
    if (!value.toLower().startsWith("basic "))
        return false;
    const QByteArray decoded = QByteArray::fromBase64(value.mid(6).trimmed());
    // Split at the first colon, so a password may contain colons but a user name may not:
    // "shop:a:b" is user "shop" with password "a:b".
    const int colon = decoded.indexOf(':');
    if (colon < 0)
        return false;
    return QString::fromUtf8(decoded.left(colon)) == account.client_user
           && QString::fromUtf8(decoded.mid(colon + 1)) == account.client_password;
}

void refuse_client(httplib::Response& res)
{
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"demo\"");
    res.set_content(json_text({{QStringLiteral("detail"), QStringLiteral("Invalid client credentials.")}}),
                    "application/json");
}

std::string content_type_for(const QString& filename)
{
    const QString lower = filename.toLower();
    if (lower.endsWith(QLatin1String(".zip")))
        return "application/zip";
    if (lower.endsWith(QLatin1String(".rar")))
        return "application/vnd.rar";
    return "application/octet-stream";
}

// The bytes as a gzip member (what a server that compresses unasked sends).
std::string gzip(const QByteArray& bytes)
{
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own format.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    // deflateBound() gives the largest size the output can reach, so the single deflate() call
    // with Z_FINISH below can complete without a loop.
    std::string out(deflateBound(&z, uLong(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    z.avail_in = uInt(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    const int result = deflate(&z, Z_FINISH);
    // Cuts the buffer to the bytes really produced. A result other than Z_STREAM_END gives an
    // empty string, and deflateEnd() still runs to free the state.
    out.resize(result == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

// Holds one answer to a line's rate: a piece leaves once the bytes before
// it and itself have taken their time at `rate` bytes per second since the
// answer began, so the time the sending itself takes is not added on top.
// After a hold-up at most a tenth of a second's worth is caught up (what a
// line's buffer would have held): time lost beyond that stays lost.
class LinePacer {
public:
    // A rate of zero or less means no limit: pace() then returns at once. One pacer belongs to one
    // answer, since it counts that answer's bytes from its first piece on.
    explicit LinePacer(int rate) : rate_(rate) {}

    // Waits in short slices; false when the service stops or the peer goes away meanwhile.
    bool pace(size_t bytes, const std::atomic<bool>& stopping, httplib::DataSink& sink)
    {
        using namespace std::chrono;
        if (rate_ <= 0)
            return true;
        const auto now = steady_clock::now();
        if (!started_) {
            started_ = true;
            start_ = now;
        }
        const auto slack = milliseconds(100);
        // The moment the bytes sent so far should have been through. At 1000 bytes per second and
        // 500 bytes sent, that is 0.5 s after the start.
        const auto due = start_ + microseconds(sent_ * 1000000 / rate_);
        // Moving the start forward forgives lost time except for the slack. If the bytes were due
        // at 0.5 s and it is now 2.0 s, the start moves by 1.4 s and only 0.1 s is caught up;
        // without this a long hold-up would be followed by a burst at full speed.
        if (now - due > slack)
            start_ += duration_cast<microseconds>(now - due - slack);
        // The piece is added before the wait, so it leaves when its own last byte is due. Even the
        // first piece waits: 50 bytes at 1000 per second leave after 50 ms.
        sent_ += qint64(bytes);
        const auto until = start_ + microseconds(sent_ * 1000000 / rate_);
        for (auto t = steady_clock::now(); t < until; t = steady_clock::now()) {
            if (stopping || !sink.is_writable())
                return false;
            // Slices of at most 20 ms keep the check for a stop or a lost peer frequent, even when
            // the whole wait is long.
            std::this_thread::sleep_for(std::min<steady_clock::duration>(until - t, milliseconds(20)));
        }
        return true;
    }

private:
    const int rate_;
    bool started_ = false;
    std::chrono::steady_clock::time_point start_;
    qint64 sent_ = 0;
};

// Waits ms in short slices; false when the service stops meanwhile.
bool wait_for(int ms, const std::atomic<bool>& stopping)
{
    // Counts down the slept slices, not the clock: 45 ms becomes 20, 20 and 5. Zero or a negative
    // time returns true without sleeping. Callers must not hold the mutex here, or every other
    // request would wait along.
    auto remaining = std::chrono::milliseconds(ms);
    while (remaining.count() > 0) {
        if (stopping)
            return false;
        const auto slice = std::min<std::chrono::milliseconds>(remaining, std::chrono::milliseconds(20));
        std::this_thread::sleep_for(slice);
        remaining -= slice;
    }
    return true;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(const QDateTime& when)
{
    // The C locale keeps day and month names English whatever the system language, as HTTP dates
    // require. Fractions of a second are dropped.
    return QLocale::c().toString(when.toUTC(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toStdString();
}

// Gives an invalid date for text that does not have this form; the caller checks for that.
QDateTime parse_http_date(const std::string& text)
{
    QDateTime when = QLocale::c().toDateTime(QString::fromStdString(text).trimmed(),
                                             QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'"));
    // The text was read as local time. Setting the time spec keeps the clock digits and only
    // declares them to be UTC, whereas a conversion would shift them by the local offset.
    when.setTimeSpec(Qt::UTC);
    return when;
}

// ---- default catalogue --------------------------------------------------

double note_frequency(const QString& note)
{
    // "C4", "F#3", "A0": MIDI note number from name and octave.
    static const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    // The name ends at the first digit, so "F#3" splits into "F#" and octave 3.
    const int split = note.indexOf(QRegularExpression(QStringLiteral("[0-9]")));
    const QString name = note.left(split);
    const int octave = note.mid(split).toInt();
    // A name that is not in the table keeps index 0 and sounds as C.
    int index = 0;
    for (int i = 0; i < 12; ++i)
        if (name == QLatin1String(names[i]))
            index = i;
    // C4 gives 12 * 5 + 0 = 60 and A4 gives 12 * 5 + 9 = 69, the 440 Hz reference of the next
    // line. Each step of 12 doubles the frequency.
    const int midi = 12 * (octave + 1) + index;
    return 440.0 * std::pow(2.0, (midi - 69) / 12.0);
}

QByteArray tone(const QString& note, double seconds)
{
    return make_wav_tone(note_frequency(note), seconds);
}

// The variant only spreads the numbers so that presets differ: variant 2 gives attack 0.03,
// release 0.6, brightness 64 and reverb 30.
QByteArray preset_text(const QString& product, const QString& preset, int variant)
{
    QString text = QStringLiteral("# %1 - %2\n").arg(product, preset);
    text += QStringLiteral("attack = %1\nrelease = %2\nbrightness = %3\nreverb = %4\n")
                .arg(0.01 * (variant + 1))
                .arg(0.4 + 0.1 * variant)
                .arg(50 + 7 * variant)
                .arg(20 + 5 * variant);
    return text.toUtf8();
}

using Entries = std::vector<std::pair<QString, QByteArray>>;

// The folder must end with a slash, because the names are simply joined: folder
// "Samples/Release/", prefix "Release " and note "C3" give "Samples/Release/Release C3.wav".
void add_notes(Entries& entries, const QString& folder, const QStringList& notes, double seconds,
               const QString& prefix = QString())
{
    for (const QString& note : notes)
        entries.emplace_back(folder + prefix + note + QStringLiteral(".wav"), tone(note, seconds));
}

// This folder name and the one in media_dir() must match those generate_default_catalogue()
// creates, since write_bytes() makes no folders.
QString files_dir(const QString& data_dir)
{
    return QDir(data_dir).filePath(QStringLiteral("files"));
}

QString media_dir(const QString& data_dir)
{
    return QDir(data_dir).filePath(QStringLiteral("media"));
}

// Ties an entry to its archive: the name customers see is also the file's name on disk. The count
// is text, as the catalogue sends it, and is the figure before any report.
FileSpec catalogue_file(const QString& data_dir, const QString& filename, const QString& version,
                        const QString& count = QStringLiteral("0"))
{
    FileSpec f;
    f.filename = filename;
    f.source_path = QDir(files_dir(data_dir)).filePath(filename);
    f.version_id = version;
    f.download_count = count;
    f.key = default_file_key(filename);
    return f;
}

// QSaveFile writes to a temporary file and renames it on commit, so a reader sees the old contents
// or the new, not half of either. A failed write is remembered and makes commit() return false,
// which is why write() needs no check of its own. The folder must exist.
bool write_bytes(const QString& path, const QByteArray& bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    f.write(bytes);
    return f.commit();
}

// Builds every archive and picture of the default catalogue. The contents
// match default_catalogue() below file for file.
bool build_default_files(const QString& data_dir)
{
    const QDir files(files_dir(data_dir));
    const QDir media(media_dir(data_dir));
    // Shared by all steps below: after the first failure no further archive or picture is written,
    // and the function returns false.
    bool ok = true;
    auto zip = [&](const QString& name, const Entries& entries) {
        ok = ok && write_zip(files.filePath(name), entries);
    };

    // Aurora Felt Piano: two ZIP archives, the first large enough (over 4 MB)
    // to be unpacked while it downloads.
    {
        // Entries that end in a slash and carry no bytes stand for folders; they come before the
        // files they hold.
        Entries e{{QStringLiteral("Samples/"), {}}};
        add_notes(e, QStringLiteral("Samples/"),
                  {"C1", "G1", "C2", "G2", "C3", "G3", "C4", "G4", "C5", "G5", "C6", "G6"}, 6.0);
        zip(QStringLiteral("Aurora_Felt_Piano_Samples.zip"), e);
        Entries p{{QStringLiteral("Presets/"), {}},
                  {QStringLiteral("Presets/Soft Felt.preset"), preset_text("Aurora Felt Piano", "Soft Felt", 0)},
                  {QStringLiteral("Presets/Bright Felt.preset"), preset_text("Aurora Felt Piano", "Bright Felt", 1)},
                  {QStringLiteral("Samples/Release/"), {}}};
        add_notes(p, QStringLiteral("Samples/Release/"), {"C3", "C4"}, 2.0, QStringLiteral("Release "));
        zip(QStringLiteral("Aurora_Felt_Piano_Presets.zip"), p);
    }

    // Nordlys Grand: a RAR set of three volumes beside a ZIP. Everything in
    // the set lies below one top folder, so the extractor puts it straight
    // into the product folder.
    {
        // The third member tells folders (true) from files (false). Folder names carry no trailing
        // slash here, unlike the ZIP entries.
        std::vector<RarItem> items{{QStringLiteral("Samples"), {}, true}};
        const std::pair<const char*, QStringList> layers[] = {
            {"Low", {"A1", "E2"}}, {"Mid", {"A3", "E4"}}, {"High", {"A5", "E6"}}};
        qint64 total = 0;
        for (const auto& [layer, notes] : layers) {
            const QString folder = QStringLiteral("Samples/") + QLatin1String(layer);
            items.push_back({folder, {}, true});
            for (const QString& note : notes) {
                items.push_back({folder + QLatin1Char('/') + note + QStringLiteral(".wav"), tone(note, 5.0), false});
                total += items.back().data.size();
            }
        }
        // A third of the sample bytes, rounded up. Rounded down, a remainder would need a further
        // volume: 10 bytes fit in three volumes of 4, but not in three of 3.
        const QStringList volumes =
            write_rar_set(files.path(), QStringLiteral("Nordlys_Grand"), items, (total + 2) / 3);
        // default_catalogue() lists exactly part1 to part3, so any other number of volumes would
        // leave the catalogue and the disk in disagreement and counts as a failure.
        ok = ok && volumes.size() == 3;
        zip(QStringLiteral("Nordlys_Grand_Instruments.zip"),
            {{QStringLiteral("Instruments/"), {}},
             {QStringLiteral("Instruments/Nordlys Grand.preset"), preset_text("Nordlys Grand", "Concert", 2)},
             {QStringLiteral("Documentation/"), {}},
             {QStringLiteral("Documentation/Read me.txt"),
              QByteArrayLiteral("Nordlys Grand\n\nLoad Instruments/Nordlys Grand.preset in your sampler.\n")}});
    }

    // Velvet Marimba: a ZIP made on a Mac, with .DS_Store files and an
    // __MACOSX folder of AppleDouble files. The .DS_Store entries stay far
    // below 0.05 percent of the product's size.
    {
        // The length is passed because the bytes contain zeros; taken as a C string they would end
        // at the first one. Replacing 8 bytes by 8 keeps the block at 256.
        const QByteArray ds_store = QByteArray(256, '\0').replace(0, 8, QByteArray("\0\0\0\1Bud1", 8));
        QByteArray apple_double("\x00\x05\x16\x07\x00\x02\x00\x00", 8);
        // Header of 8, text of 16 and 58 zero bytes make 82 bytes for each AppleDouble file.
        apple_double += QByteArray("Mac OS X        ", 16) + QByteArray(58, '\0');
        Entries e{{QStringLiteral(".DS_Store"), ds_store},
                  {QStringLiteral("Samples/"), {}},
                  {QStringLiteral("Samples/.DS_Store"), ds_store}};
        const QStringList notes{"C4", "D4", "E4", "G4", "A4", "C5", "E5", "G5"};
        add_notes(e, QStringLiteral("Samples/"), notes, 4.0);
        e.emplace_back(QStringLiteral("__MACOSX/"), QByteArray());
        e.emplace_back(QStringLiteral("__MACOSX/._.DS_Store"), apple_double);
        e.emplace_back(QStringLiteral("__MACOSX/Samples/"), QByteArray());
        // Each sample gets a partner of the same name with "._" in front, in a folder tree that
        // mirrors the real one.
        for (const QString& note : notes)
            e.emplace_back(QStringLiteral("__MACOSX/Samples/._") + note + QStringLiteral(".wav"), apple_double);
        zip(QStringLiteral("Velvet_Marimba.zip"), e);
    }

    // Ember Cello: version 1.0, and the 1.1 update released on demand.
    {
        Entries e{{QStringLiteral("Samples/"), {}}, {QStringLiteral("Samples/Sustain/"), {}}};
        add_notes(e, QStringLiteral("Samples/Sustain/"), {"C2", "G2", "D3", "A3"}, 7.0);
        zip(QStringLiteral("Ember_Cello_1.0.zip"), e);
        // The update holds only what is new, the pizzicato samples and their preset. The sustained
        // samples come from the 1.0 archive alone.
        Entries u{{QStringLiteral("Samples/Pizzicato/"), {}}};
        add_notes(u, QStringLiteral("Samples/Pizzicato/"), {"C2", "G2", "D3", "A3"}, 3.0);
        u.emplace_back(QStringLiteral("Presets/"), QByteArray());
        u.emplace_back(QStringLiteral("Presets/Pizzicato.preset"), preset_text("Ember Cello", "Pizzicato", 3));
        zip(QStringLiteral("Ember_Cello_1.1.zip"), u);
    }

    // Fjörd Strings Ensemble: a file name with spaces, entries with spaces
    // and a non-ASCII entry name.
    {
        Entries e{{QStringLiteral("Samples/"), {}}};
        const std::pair<const char*, const char*> sections[] = {
            {"Violins", "A4"}, {"Violas", "D4"}, {"Celli", "G2"}, {"Basses", "E1"}};
        for (const auto& [section, note] : sections)
            e.emplace_back(QStringLiteral("Samples/%1 %2.wav").arg(QLatin1String(section), QLatin1String(note)),
                           tone(QLatin1String(note), 8.0));
        e.emplace_back(QStringLiteral("Presets/"), QByteArray());
        e.emplace_back(QStringLiteral("Presets/Fjörd Pad.preset"), preset_text("Fjörd Strings Ensemble", "Pad", 4));
        e.emplace_back(QStringLiteral("Read me.txt"), QByteArrayLiteral("Fjörd Strings Ensemble\n"));
        zip(QStringLiteral("Fjord Strings Ensemble.zip"), e);
    }

    // Glasswing Harp: its archive has been downloaded 5 times already.
    {
        Entries e{{QStringLiteral("Samples/"), {}}};
        add_notes(e, QStringLiteral("Samples/"), {"C3", "E3", "G3", "C4", "E4"}, 5.0);
        zip(QStringLiteral("Glasswing_Harp.zip"), e);
    }

    // These names must match the picture names in default_catalogue(). The position picks the
    // image: the first name gets picture 1, the last picture 6, so a changed order changes which
    // product shows which image.
    const QStringList pictures{"aurora-felt-piano", "nordlys-grand", "velvet-marimba",
                               "ember-cello",       "fjord-strings", "glasswing-harp"};
    for (int i = 0; i < pictures.size(); ++i)
        ok = ok && write_bytes(media.filePath(pictures[i] + QStringLiteral(".png")), make_picture_png(i + 1));
    return ok;
}

}  // namespace

// Only describes the catalogue and touches no file. The constructor can therefore call it before
// anything is generated, and generate_default_catalogue() uses it as the list of files to look
// for.
std::vector<ProductSpec> DemoService::default_catalogue(const QString& data_dir)
{
    const QDir media(media_dir(data_dir));
    auto product = [&](const QString& title, const QString& id, const QString& picture, const QStringList& versions) {
        ProductSpec p;
        p.title = title;
        p.id = id;
        p.versions = versions;
        p.image_path = media.filePath(picture + QStringLiteral(".png"));
        return p;
    };
    const QString v10 = QStringLiteral("1.0");
    std::vector<ProductSpec> list;

    ProductSpec aurora =
        product(QStringLiteral("Aurora Felt Piano"), QStringLiteral("101"), QStringLiteral("aurora-felt-piano"), {v10});
    aurora.main_files = {
        catalogue_file(data_dir, QStringLiteral("Aurora_Felt_Piano_Samples.zip"), v10, QStringLiteral("1")),
        catalogue_file(data_dir, QStringLiteral("Aurora_Felt_Piano_Presets.zip"), v10, QStringLiteral("1"))};
    // Leaves the "version_update" list out of the answer altogether. The other products send it
    // even when it is empty, so a client meets both forms.
    aurora.has_update_list = false;
    list.push_back(aurora);

    const QString v20 = QStringLiteral("2.0");
    ProductSpec nordlys =
        product(QStringLiteral("Nordlys Grand"), QStringLiteral("102"), QStringLiteral("nordlys-grand"), {v20});
    // The part numbers start at 1 and must match the volumes written by build_default_files().
    for (int i = 1; i <= 3; ++i)
        nordlys.main_files.push_back(catalogue_file(data_dir, QStringLiteral("Nordlys_Grand.part%1.rar").arg(i), v20));
    nordlys.main_files.push_back(catalogue_file(data_dir, QStringLiteral("Nordlys_Grand_Instruments.zip"), v20));
    list.push_back(nordlys);

    ProductSpec marimba =
        product(QStringLiteral("Velvet Marimba"), QStringLiteral("103"), QStringLiteral("velvet-marimba"), {v10});
    marimba.main_files = {catalogue_file(data_dir, QStringLiteral("Velvet_Marimba.zip"), v10)};
    list.push_back(marimba);

    const QString v11 = QStringLiteral("1.1");
    ProductSpec cello =
        product(QStringLiteral("Ember Cello"), QStringLiteral("104"), QStringLiteral("ember-cello"), {v10, v11});
    cello.main_files = {catalogue_file(data_dir, QStringLiteral("Ember_Cello_1.0.zip"), v10)};
    cello.update_files = {catalogue_file(data_dir, QStringLiteral("Ember_Cello_1.1.zip"), v11)};
    // Until the release marker exists, catalogue_locked() hides both the version 1.1 and the files
    // that carry it, so the update file can be listed here from the start.
    cello.unreleased_versions = QStringList{v11};
    list.push_back(cello);

    ProductSpec fjord = product(QStringLiteral("Fjörd Strings Ensemble"), QStringLiteral("105"),
                                QStringLiteral("fjord-strings"), {v10});
    fjord.main_files = {
        catalogue_file(data_dir, QStringLiteral("Fjord Strings Ensemble.zip"), v10, QStringLiteral("2"))};
    list.push_back(fjord);

    ProductSpec harp =
        product(QStringLiteral("Glasswing Harp"), QStringLiteral("106"), QStringLiteral("glasswing-harp"), {v10});
    harp.main_files = {catalogue_file(data_dir, QStringLiteral("Glasswing_Harp.zip"), v10, QStringLiteral("5"))};
    list.push_back(harp);
    return list;
}

// ---- the service ----------------------------------------------------------

struct DemoService::Impl {
    // The data folder and the account are set in the constructor and not changed afterwards, so
    // handlers read them without the mutex.
    QString data_dir;
    DemoAccount account;

    mutable std::mutex mutex;  // guards everything below except the server members
    std::vector<ProductSpec> products;
    QHash<QString, QString> pictures;             // picture file name -> its path
    std::map<QString, std::deque<Fault>> faults;  // the script of each file, next answer first
    std::map<QString, int> archive_requests;      // per catalogue file, since clear_faults()
    std::function<void(const QString&, int)> request_hook;
    int default_trickle = 0;
    // Reports received per file key, including those loaded from reports.json. The counts of the
    // catalogue itself are not part of them.
    std::map<QString, int> reports;
    // Keyed by the request path with "+" read as a space; last_headers uses the same keys.
    std::map<QString, int> requests;
    std::map<QString, qint64> served;    // archive body bytes sent, per file name
    std::map<QString, int> generations;  // raised by change_file
    // Raised when an archive body is handed to the server and lowered by its release callback. The
    // highest value seen is kept beside it.
    int files_in_flight = 0;
    int most_files_at_once = 0;
    int report_delay_ms = 0;
    std::thread outage;  // brings the service back after refuse_connections_for
    // Kept apart from `stopping`, because the outage thread waits while the server is already
    // stopped and `stopping` is true.
    std::atomic<bool> outage_cancelled{false};
    std::mutex lifecycle;  // start and stop, from the caller or the outage thread
    std::map<QString, httplib::Headers> last_headers;
    bool login_override = false;
    int override_status = 200;
    QByteArray override_body;
    bool refuse_all = false;
    int login_delay_ms = 0;
    int picture_delay_ms = 0;
    int site_delay_ms = 0;
    PictureStats picture_stats;
    // Raised by each reset: a request that came before it is not counted after it.
    int picture_stats_generation = 0;
    int pictures_in_flight = 0;
    std::set<std::string> picture_connections;
    // Keeps its last value after a stop, so addresses stay the same and an outage can return to
    // the same port. Atomic, since base_url() reads it without a common lock.
    std::atomic<int> port{0};

    // Polled by waiting and sending handlers, so that a stop does not have to sit out their
    // delays.
    std::atomic<bool> stopping{false};
    std::atomic<bool> loop_ended{false};
    std::unique_ptr<httplib::Server> server;
    std::thread thread;

    QString path(const char* name) const { return QDir(data_dir).filePath(QLatin1String(name)); }
    QString base_url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port.load()); }
    // Looks at the disk each time instead of remembering the answer, so a marker written by
    // another process shows without a restart.
    bool released() const { return QFileInfo::exists(path(kReleasedName)); }

    // Runs in the constructor before any thread exists and therefore takes no lock. A file that is
    // missing or is not a JSON object leaves the counts empty.
    void load_reports()
    {
        QFile f(path(kReportsName));
        if (!f.open(QIODevice::ReadOnly))
            return;
        const QJsonObject o = QJsonDocument::fromJson(f.readAll()).object();
        for (auto it = o.begin(); it != o.end(); ++it)
            reports[it.key()] = it.value().toInt();
    }

    // The caller holds the mutex; std::mutex cannot be locked twice by one thread, so this must
    // not lock it again. The folder is made here because a report may arrive before anything else
    // was written.
    bool save_reports_locked() const
    {
        QJsonObject o;
        for (const auto& [key, count] : reports)
            o.insert(key, count);
        QDir().mkpath(data_dir);
        return write_bytes(path(kReportsName), QJsonDocument(o).toJson());
    }

    // The catalogue file entry for a name, "+" read as a space unless the
    // name matches as it is.
    bool find_file(const QString& name, FileSpec* out) const
    {
        // The exact name is tried over the whole catalogue first, so a file really named with "+"
        // wins. "Fjord+Strings+Ensemble.zip" matches only in the second round. Earlier products
        // win over later ones, main files over updates. The caller holds the mutex.
        for (const QString& candidate : {name, plus_to_space(name)})
            for (const ProductSpec& p : products)
                for (const auto* list : {&p.main_files, &p.update_files})
                    for (const FileSpec& f : *list)
                        if (f.filename == candidate) {
                            *out = f;
                            return true;
                        }
        // *out is left untouched when nothing matches.
        return false;
    }

    // Adds the received reports to the catalogue's figure: "5" with two reports gives "7". Without
    // reports the text is returned as it stands, so a figure that is not a number passes through;
    // with reports it counts as 0.
    QString count_text(const FileSpec& f) const
    {
        const auto it = reports.find(f.key);
        const int added = it == reports.end() ? 0 : it->second;
        if (added == 0)
            return f.download_count;
        bool numeric = false;
        const qlonglong initial = f.download_count.toLongLong(&numeric);
        return QString::number((numeric ? initial : 0) + added);
    }

    // Builds the sign-in answer. The caller holds the mutex and passes the release state in, so
    // one answer uses a single view of it for all products.
    QJsonObject catalogue_locked(bool update_released) const
    {
        const QString base = base_url();
        QJsonArray list;
        for (const ProductSpec& p : products) {
            auto hidden = [&](const QString& version) {
                return !update_released && p.unreleased_versions.contains(version);
            };
            QJsonObject versions;
            for (const QString& v : p.versions)
                if (!hidden(v))
                    versions.insert(v, QStringLiteral("2024-03-01"));
            auto entries = [&](const std::vector<FileSpec>& files) {
                QJsonArray a;
                for (const FileSpec& f : files) {
                    // Files are hidden by their own version. For Ember Cello before the release
                    // this gives version 1.0, its main archive and an empty update list.
                    if (hidden(f.version_id))
                        continue;
                    a.append(QJsonObject{{QStringLiteral("filename"), f.filename},
                                         {QStringLiteral("link"), base + QStringLiteral("/files/") + f.filename},
                                         {QStringLiteral("key"), f.key},
                                         {QStringLiteral("download_count"), count_text(f)},
                                         {QStringLiteral("product_version_id"), f.version_id}});
                }
                return a;
            };
            QJsonObject links{{QStringLiteral("version_main"), entries(p.main_files)}};
            if (p.has_update_list)
                links.insert(QStringLiteral("version_update"), entries(p.update_files));
            // A product without a picture still gets an address. It answers 404 as long as no
            // product's picture has that name.
            const QString picture =
                p.image_path.isEmpty() ? QStringLiteral("missing.png") : QFileInfo(p.image_path).fileName();
            bool numeric = false;
            // An id that reads as an integer is sent as a JSON number, any other as a string:
            // "101" becomes 101, "x-7" stays text.
            const int id_number = p.id.toInt(&numeric);
            list.append(QJsonObject{
                {QStringLiteral("product_title"), p.title},
                {QStringLiteral("product_image"), base + QStringLiteral("/media/") + picture},
                {QStringLiteral("id"), numeric ? QJsonValue(id_number) : QJsonValue(p.id)},
                {QStringLiteral("product_url"), base + QStringLiteral("/products/") + p.id + QLatin1Char('/')},
                {QStringLiteral("versions"), versions},
                {QStringLiteral("links"), links}});
        }
        QJsonObject answer{{QStringLiteral("products"), list}};
        if (!account.display_name.isEmpty())
            answer.insert(QStringLiteral("user_name"), account.display_name);
        return answer;
    }

    // ---- handlers ----

    void handle_login(const httplib::Request& req, httplib::Response& res)
    {
        // The delay is copied under the lock and waited out without it, so slow sign-ins do not
        // block other requests. A stop during the wait ends the handler early.
        int delay = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            delay = login_delay_ms;
        }
        if (delay > 0 && !wait_for(delay, stopping))
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Looked at after the wait, so an override set meanwhile still applies. It comes
            // before the credential checks: even a wrong sign-in gets the override.
            if (login_override) {
                res.status = override_status;
                res.set_content(override_body.toStdString(), "application/json");
                return;
            }
        }
        if (!basic_auth_ok(req, account))
            return refuse_client(res);
        if (from_std(req.get_param_value("username")) != account.user
            || from_std(req.get_param_value("password")) != account.password) {
            res.status = 401;
            res.set_content(json_text({{QStringLiteral("detail"), QStringLiteral("Invalid username or password.")}}),
                            "application/json");
            return;
        }
        // The disk is asked before the lock is taken, which keeps file access out of the locked
        // part.
        const bool update = released();
        std::lock_guard<std::mutex> lock(mutex);
        res.set_content(json_text(catalogue_locked(update)), "application/json");
    }

    void handle_download_report(const httplib::Request& req, httplib::Response& res)
    {
        if (!basic_auth_ok(req, account))
            return refuse_client(res);
        if (!req.has_param("key")) {
            res.status = 400;
            res.set_content(json_text({{QStringLiteral("detail"), QStringLiteral("Missing key.")}}),
                            "application/json");
            return;
        }
        const QString key = from_std(req.get_param_value("key"));
        int delay = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            delay = report_delay_ms;
        }
        // The wait comes before the counting, so a report abandoned by a stop is not added.
        if (delay > 0 && !wait_for(delay, stopping))
            return;
        std::lock_guard<std::mutex> lock(mutex);
        // A key seen for the first time starts from 0. Keys are not checked against the catalogue,
        // so an unknown one is counted as well.
        const int count = ++reports[key];
        // Saved with every report, while the lock is held, so two reports cannot write the file in
        // the wrong order. The count in memory stands even if saving fails.
        save_reports_locked();
        res.set_content(json_text({{QStringLiteral("key"), key}, {QStringLiteral("reports"), count}}),
                        "application/json");
    }

    void handle_media(const httplib::Request& req, httplib::Response& res)
    {
        int delay = 0;
        int generation = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            delay = picture_delay_ms;
            // Remembered at arrival and compared at the end: if the statistics were reset in
            // between, this request's result belongs to the old count and is left out.
            generation = picture_stats_generation;
            // Address and port of the peer identify a connection, so several pictures fetched over
            // one kept-alive connection count once.
            picture_connections.insert(req.remote_addr + ":" + std::to_string(req.remote_port));
            picture_stats.connections = int(picture_connections.size());
            ++pictures_in_flight;
            picture_stats.most_at_once = std::max(picture_stats.most_at_once, pictures_in_flight);
        }
        // Lowers the counter on every way out of the handler. It locks the mutex itself, which
        // works because the lock guards further down are created after it and are therefore
        // released before it runs.
        struct Leave {
            Impl* impl;
            ~Leave()
            {
                std::lock_guard<std::mutex> lock(impl->mutex);
                --impl->pictures_in_flight;
            }
        } leave{this};
        // The request already counts as in flight here, so the delay makes overlapping requests
        // visible in most_at_once.
        if (delay > 0 && !wait_for(delay, stopping))
            return;
        if (!basic_auth_ok(req, account))
            return refuse_client(res);
        // The name only serves as a key into the picture table; it is not joined to a folder. A
        // name the table lacks gives an empty path and a 404 below.
        const QString name = from_std(req.matches[1]);
        QString file;
        {
            std::lock_guard<std::mutex> lock(mutex);
            file = pictures.value(name);
        }
        QFile f(file);
        if (file.isEmpty() || !f.open(QIODevice::ReadOnly)) {
            res.status = 404;
            res.set_content(html_page(QStringLiteral("Not found"), QStringLiteral("<p>No such picture.</p>")),
                            "text/html; charset=utf-8");
            return;
        }
        const QByteArray bytes = f.readAll();
        // Validators: a hash of the bytes, and the file's time to the second.
        const std::string etag =
            "\"" + QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex().left(20).toStdString() + "\"";
        QDateTime modified = QFileInfo(file).lastModified().toUTC();
        // HTTP dates carry whole seconds. A file changed at 10:00:00.700 is announced as 10:00:00,
        // and with the fraction kept it would look newer than the date the client sends back.
        modified.setTime(QTime(modified.time().hour(), modified.time().minute(), modified.time().second()));
        // Set before the check below, so that a 304 carries the validators as well as a full
        // answer.
        res.set_header("ETag", etag);
        res.set_header("Last-Modified", http_date(modified));
        res.set_header("Cache-Control", "no-cache");
        if (not_modified(req, etag, modified)) {
            res.status = 304;
            std::lock_guard<std::mutex> lock(mutex);
            if (generation == picture_stats_generation)
                ++picture_stats.not_modified;
            return;
        }
        res.set_content(bytes.constData(), size_t(bytes.size()), "image/png");
        std::lock_guard<std::mutex> lock(mutex);
        if (generation == picture_stats_generation)
            ++picture_stats.bodies;
    }

    // If-None-Match decides when present; otherwise If-Modified-Since.
    static bool not_modified(const httplib::Request& req, const std::string& etag, const QDateTime& modified)
    {
        if (req.has_header("If-None-Match")) {
            const QString tags = from_std(req.get_header_value("If-None-Match"));
            // Weak comparison, which suits a cache check: W/"abc" matches "abc". One matching tag
            // in the list is enough, and "*" matches whatever the file holds.
            for (const QString& tag : tags.split(QLatin1Char(','))) {
                const QString t = tag.trimmed();
                if (t == QLatin1String("*") || t == from_std(etag) || t == QStringLiteral("W/") + from_std(etag))
                    return true;
            }
            // Returns without a look at If-Modified-Since: when tags were sent and none fits, the
            // date must not turn the answer into a 304.
            return false;
        }
        if (req.has_header("If-Modified-Since")) {
            const QDateTime since = parse_http_date(req.get_header_value("If-Modified-Since"));
            // A date that cannot be read counts as changed, so the client gets the full picture.
            return since.isValid() && modified <= since;
        }
        return false;
    }

    // The validators of an archive: an entity tag from its size, modification
    // time and generation (raised by change_file), and its modification time.
    std::string file_etag(const QString& filename, const QFileInfo& info) const
    {
        // The caller holds the mutex for the generations. The generation tells apart two contents
        // of equal size written within the same millisecond. A file of 4096 bytes changed twice
        // gives a tag of the form "1000-<time>-2".
        const auto it = generations.find(filename);
        const int generation = it == generations.end() ? 0 : it->second;
        return QStringLiteral("\"%1-%2-%3\"")
            .arg(info.size(), 0, 16)
            .arg(info.lastModified().toMSecsSinceEpoch(), 0, 16)
            .arg(generation)
            .toStdString();
    }

    // A single byte range "bytes=a-b", "bytes=a-" or "bytes=-n" of a file of
    // `size` bytes. Nothing for a header this service ignores (several
    // ranges, or not a byte range); *unsatisfiable for a range past the end.
    static std::optional<std::pair<size_t, size_t>> byte_range(const std::string& header, size_t size,
                                                               bool* unsatisfiable)
    {
        // A list such as "bytes=0-9,20-29" does not match because of the comma, and is ignored
        // like any foreign unit.
        static const QRegularExpression form(QStringLiteral("^\\s*bytes\\s*=\\s*(\\d*)\\s*-\\s*(\\d*)\\s*$"));
        const QRegularExpressionMatch m = form.match(from_std(header));
        if (!m.hasMatch() || (m.captured(1).isEmpty() && m.captured(2).isEmpty()))
            return std::nullopt;
        bool ok = true;
        if (m.captured(1).isEmpty()) {  // the last n bytes
            const qulonglong n = m.captured(2).toULongLong(&ok);
            if (!ok || n == 0 || size == 0) {
                *unsatisfiable = true;
                return std::nullopt;
            }
            // The result is a half-open pair. With 1000 bytes, "bytes=-300" gives [700, 1000);
            // asking for more than there is gives the whole file, not a negative start.
            return std::make_pair(size - size_t(qMin<qulonglong>(n, size)), size);
        }
        const qulonglong first = m.captured(1).toULongLong(&ok);
        if (!ok)
            return std::nullopt;
        // Also true for every start in an empty file, where no byte can be asked for.
        if (first >= size) {
            *unsatisfiable = true;
            return std::nullopt;
        }
        qulonglong end = size;
        if (!m.captured(2).isEmpty()) {
            const qulonglong last = m.captured(2).toULongLong(&ok);
            // A range that runs backwards, such as "bytes=5-3", is ignored and not reported as
            // unsatisfiable, so the whole file is sent.
            if (!ok || last < first)
                return std::nullopt;
            // The header names the last byte, the pair the one after it: "bytes=200-299" gives
            // [200, 300). An end past the file is cut back, so "bytes=900-1999" of 1000 bytes
            // gives [900, 1000).
            end = qMin<qulonglong>(last + 1, size);
        }
        return std::make_pair(size_t(first), size_t(end));
    }

    void count_served(const QString& filename, qint64 bytes)
    {
        std::lock_guard<std::mutex> lock(mutex);
        served[filename] += bytes;
    }

    void handle_file(const httplib::Request& req, httplib::Response& res)
    {
        // Ranges are answered below: the library's own handling would cut
        // every answer to the asked range, even one that sends the whole
        // file because If-Range did not match. The request object is the
        // server's own (not const), so its parsed ranges may be dropped.
        const_cast<httplib::Request&>(req).ranges.clear();
        const QString name = from_std(req.matches[1]);
        FileSpec entry;
        Fault fault;
        int trickle = 0;
        std::string etag;
        std::function<void(const QString&, int)> hook;
        int index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!find_file(name, &entry)) {
                res.status = 404;
                res.set_content(html_page(QStringLiteral("Not found"), QStringLiteral("<p>No such file.</p>")),
                                "text/html; charset=utf-8");
                return;
            }
            hook = request_hook;
            // Numbered from 0 under the catalogue's name, so both spellings of a name with spaces
            // share one sequence.
            index = archive_requests[entry.filename]++;
        }
        // Called without the lock, so a hook may call the service's own setters, which take the
        // same mutex. Fault and entity tag are read afterwards, so a fault or a changed file set
        // by the hook already affects this very request.
        if (hook)
            hook(entry.filename, index);
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = faults.find(entry.filename);
            if (it != faults.end() && !it->second.empty())
                fault = it->second.front();
            trickle = default_trickle;
            etag = file_etag(entry.filename, QFileInfo(entry.source_path));
        }
        // A fault given for a number of answers is spent by them; the next one of the script follows.
        auto spend_fault = [this, &entry] {
            // The script is looked up again because it may have been replaced or cleared since
            // this request read its fault.
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = faults.find(entry.filename);
            if (it == faults.end() || it->second.empty())
                return;
            Fault& head = it->second.front();
            // A count of 0 means the fault stays until it is cleared. With 2, the first answer
            // leaves 1 and the second removes the entry, so the next fault of the script moves to
            // the front.
            if (head.times > 0 && --head.times == 0)
                it->second.pop_front();
            if (it->second.empty())
                faults.erase(it);
        };
        if (fault.kind == Fault::ErrorStatus) {
            spend_fault();
            res.status = fault.status;
            res.set_content(html_page(QStringLiteral("Error %1").arg(fault.status),
                                      QStringLiteral("<p>The file cannot be served right now.</p>")),
                            "text/html; charset=utf-8");
            return;
        }
        if (fault.kind == Fault::Gzip) {
            // The whole file is packed in memory and sent, whatever range was asked for. These
            // bytes do not pass through send() below and so do not appear in bytes_served().
            spend_fault();
            QFile whole(entry.source_path);
            if (!whole.open(QIODevice::ReadOnly)) {
                res.status = 404;
                return;
            }
            const std::string packed = gzip(whole.readAll());
            res.set_header("Content-Encoding", "gzip");
            res.set_content(packed, content_type_for(entry.filename));
            return;
        }
        const QFileInfo info(entry.source_path);
        // Shared because the body is sent after this handler has returned; the sending callbacks
        // keep the stream open for as long as they live.
        auto stream =
            std::make_shared<std::ifstream>(QFile::encodeName(entry.source_path).toStdString(), std::ios::binary);
        if (!info.isFile() || !*stream) {
            res.status = 404;
            res.set_content(html_page(QStringLiteral("Not found"), QStringLiteral("<p>The file is missing.</p>")),
                            "text/html; charset=utf-8");
            return;
        }
        const size_t size = size_t(info.size());
        const std::string last_modified = http_date(info.lastModified());
        res.set_header("Date", http_date(QDateTime::currentDateTimeUtc()));
        res.set_header("Last-Modified", last_modified);
        res.set_header("ETag", etag);

        // The part of the file this answer sends: [begin, end). Faults that
        // stand for servers without range support answer every request whole.
        const bool ranges_supported = fault.kind == Fault::None || fault.kind == Fault::Trickle
                                      || fault.kind == Fault::DropAfter || fault.kind == Fault::CutBody
                                      || fault.kind == Fault::WrongRange || fault.kind == Fault::IgnoreIfRange
                                      || fault.kind == Fault::Stall;
        size_t begin = 0;
        size_t end = size;
        bool partial = false;
        if (ranges_supported) {
            res.set_header("Accept-Ranges", "bytes");
            bool unsatisfiable = false;
            const auto range = req.has_header("Range") ? byte_range(req.get_header_value("Range"), size, &unsatisfiable)
                                                       : std::nullopt;
            // If-Range: the range only while the file is the one the client
            // has part of (an entity tag compared strongly, or the exact date).
            bool same_file = true;
            // With IgnoreIfRange the header is not looked at, so a client holding part of an older
            // file gets the rest of the newer one.
            if (req.has_header("If-Range") && fault.kind != Fault::IgnoreIfRange) {
                const std::string validator = req.get_header_value("If-Range");
                same_file = validator.rfind("W/", 0) != 0 && (validator == etag || validator == last_modified);
            }
            // Only for the file the client knows: with a validator that no longer fits, the range
            // is dropped and the whole file is sent. Returning here leaves the scripted fault
            // unspent, as no body was sent.
            if (same_file && unsatisfiable) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
            if (same_file && range) {
                begin = range->first;
                end = range->second;
                partial = true;
            }
        }
        // A rate given with the fault wins, whatever its kind. The service-wide trickle applies
        // only to answers without a fault; other faults run at full speed.
        const int rate =
            fault.bytes_per_second > 0 ? fault.bytes_per_second : (fault.kind == Fault::None ? trickle : 0);
        // Where the body breaks off (DropAfter, BrokenChunked, the cuts of
        // this answer's body); size: never.
        size_t cut = size;
        // The first two kinds count from the start of the file, the last three from the start of
        // this answer. For 1000 bytes and a range from 5000 on, DropAfter breaks at 1000 but
        // CutBody at 6000. BrokenChunked without a number breaks halfway.
        if (fault.kind == Fault::DropAfter)
            cut = size_t(qBound<qint64>(0, fault.bytes, qint64(size)));
        else if (fault.kind == Fault::BrokenChunked)
            cut = fault.bytes > 0 ? size_t(qMin<qint64>(fault.bytes, qint64(size))) : size / 2;
        else if ((fault.kind == Fault::CutBody || fault.kind == Fault::IgnoreRange
                  || fault.kind == Fault::IgnoreIfRange)
                 && fault.bytes > 0)
            cut = size_t(qMin<qint64>(qint64(begin) + fault.bytes, qint64(size)));
        // Where the body stops flowing for stall_ms (Stall); size: never.
        const size_t stall_at =
            fault.kind == Fault::Stall ? size_t(qBound<qint64>(0, qint64(begin) + fault.bytes, qint64(size))) : size;
        const int stall_ms = fault.stall_ms;
        // Only answers that reach the break spend a DropAfter fault (a size
        // probe of the first byte does not); one that begins past it (the
        // end of an archive asked for ahead) is not broken.
        if (fault.kind != Fault::DropAfter || (cut >= begin && cut < end))
            spend_fault();
        // The break lies before this answer's first byte. Left in place, send() would refuse the
        // very first piece, as every offset would be past the cut.
        if (fault.kind == Fault::DropAfter && cut < begin)
            cut = size;
        const std::string type = content_type_for(entry.filename);

        // Sends the next piece starting at the file offset; false ends the connection.
        const QString filename = entry.filename;
        // Shared like the stream: send is copied into the provider callbacks, and the time and
        // byte count must carry over from one piece to the next.
        auto pacer = std::make_shared<LinePacer>(rate);
        // Everything is captured by value since the handler's locals are gone when the body is
        // sent. `this` stays valid because the server thread is joined before the server and Impl
        // are destroyed.
        auto send = [this, stream, rate, pacer, cut, stall_at, stall_ms, filename](size_t offset, size_t length,
                                                                                   httplib::DataSink& sink) -> bool {
            if (stopping || offset >= cut)
                return false;
            if (offset >= stall_at) {
                // Holds the connection without a byte, then drops it.
                for (int waited = 0; waited < stall_ms && !stopping && sink.is_writable(); waited += 20)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            }
            // No piece reaches past the break or the stall, so the body stops at exactly that
            // byte. The two checks above guarantee that both differences are above zero.
            size_t n = std::min({length, kChunk, cut - offset, stall_at - offset});
            // Slow lines send pieces worth a twentieth of a second, for an even flow: 50 bytes at
            // a rate of 1000. Below 20 bytes per second the division gives 0, so at least one byte
            // is sent.
            if (rate > 0)
                n = std::min(n, size_t(std::max(1, rate / 20)));
            if (!pacer->pace(n, stopping, sink))
                return false;
            std::vector<char> buffer(n);
            // A read that met the end of the file leaves error flags set, which would make the
            // following seek and read fail.
            stream->clear();
            stream->seekg(std::streamoff(offset));
            stream->read(buffer.data(), std::streamsize(n));
            const auto got = stream->gcount();
            if (got <= 0)
                return false;
            if (!sink.write(buffer.data(), size_t(got)))
                return false;
            // Counted only after the write succeeded, under the catalogue's name and not the
            // spelling in the request.
            count_served(filename, got);
            return true;
        };
        // How many archive bodies are being sent at once.
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Every branch of the switch below must pass `done` on, as that callback alone lowers
            // the count again. No return may come between here and there.
            ++files_in_flight;
            most_files_at_once = std::max(most_files_at_once, files_in_flight);
        }
        auto done = [this](bool) {
            std::lock_guard<std::mutex> lock(mutex);
            --files_in_flight;
        };

        switch (fault.kind) {
        // Without a length the client learns the end of the body from the closing connection;
        // sink.done() marks it as a regular end, not a failure.
        case Fault::NoContentLength:
            res.set_content_provider(
                type,
                [send, size](size_t offset, httplib::DataSink& sink) {
                    if (offset >= size) {
                        sink.done();
                        return true;
                    }
                    return send(offset, size - offset, sink);
                },
                done);
            break;
        // sink.done() is deliberately absent: the closing chunk is not sent, and send() returns
        // false at the cut, so the client sees a chunked body that breaks off.
        case Fault::BrokenChunked:
            res.set_chunked_content_provider(
                type,
                [send, size](size_t offset, httplib::DataSink& sink) { return send(offset, size - offset, sink); },
                done);
            break;
        case Fault::ShortLength:
            // The provider is asked for the announced bytes and writes on
            // regardless: a whole piece each time, past the announced end.
            res.set_content_provider(
                size_t(qBound<qint64>(0, fault.bytes, qint64(size))), type,
                [send, size](size_t offset, size_t, httplib::DataSink& sink) {
                    return send(offset, size - offset, sink);
                },
                done);
            break;
        default:
            if (partial) {
                // A WrongRange answer tells another place than the bytes it sends.
                const qint64 shift = fault.kind == Fault::WrongRange ? fault.bytes : 0;
                res.status = 206;
                // Content-Range names the last byte, so the end is lowered by one: [200, 300) of
                // 1000 is "bytes 200-299/1000". With WrongRange and 10 bytes it reads "bytes
                // 210-309/1000", while the bytes sent are still 200 to 299.
                res.set_header("Content-Range", "bytes " + std::to_string(qint64(begin) + shift) + "-"
                                                    + std::to_string(qint64(end) - 1 + shift) + "/"
                                                    + std::to_string(size));
            }
            res.set_content_provider(
                end - begin, type,
                [send, begin](size_t offset, size_t length, httplib::DataSink& sink) {
                    // The library counts the offset from the start of the answer; adding `begin`
                    // turns it into a place in the file.
                    return send(begin + offset, length, sink);
                },
                done);
            break;
        }
    }

    void install_routes(httplib::Server& s)
    {
        // Runs before the routes, so refused requests and unknown addresses are counted and have
        // their headers kept too. Returning Handled skips the routes.
        s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            ++requests[plus_to_space(from_std(req.path))];
            last_headers[plus_to_space(from_std(req.path))] = req.headers;
            if (!refuse_all)
                return httplib::Server::HandlerResponse::Unhandled;
            res.status = 503;
            res.set_content(html_page(QStringLiteral("Service unavailable"), QStringLiteral("<p>Try again later.</p>")),
                            "text/html; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        });
        s.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) { handle_login(req, res); });
        s.Post("/api/download",
               [this](const httplib::Request& req, httplib::Response& res) { handle_download_report(req, res); });
        s.Get(R"(/media/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) { handle_media(req, res); });
        s.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) { handle_file(req, res); });

        // The page is rendered once, when the routes are installed, and each handler keeps its own
        // copy of the text.
        auto page = [](const QString& title, const QString& body) {
            const std::string html = html_page(title, body);
            return [html](const httplib::Request&, httplib::Response& res) {
                res.set_content(html, "text/html; charset=utf-8");
            };
        };
        // The only fixed page that honours the site delay, so it wraps the handler made by page()
        // instead of using it directly.
        s.Get("/", [this, home = page(QStringLiteral("Demo Instruments"),
                                      QStringLiteral("<p>Sampled instruments for the demo customer.</p>"
                                                     "<p><a href=\"/users/profile/\">Profile</a> · "
                                                     "<a href=\"/contacts/\">Contact</a></p>"))](
                       const httplib::Request& req, httplib::Response& res) {
            int delay = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                delay = site_delay_ms;
            }
            if (delay > 0 && !wait_for(delay, stopping))
                return;
            home(req, res);
        });
        s.Get(R"(/users/profile/?)",
              page(QStringLiteral("Your profile"), QStringLiteral("<p>Signed in as the demo customer.</p>")));
        s.Get(R"(/users/register/?)",
              page(QStringLiteral("Sign up"), QStringLiteral("<p>Accounts of the demo store are made by hand.</p>")));
        s.Get(R"(/users/changepassword/?)",
              page(QStringLiteral("Change password"), QStringLiteral("<p>The demo password cannot be changed.</p>")));
        s.Get(R"(/contacts/?)",
              page(QStringLiteral("Contact"), QStringLiteral("<p>Write to support at the demo store.</p>")));
        s.Get(R"(/products/([^/]+)/?)", [this](const httplib::Request& req, httplib::Response& res) {
            const QString id = from_std(req.matches[1]);
            QString title;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Titles are read at request time, so products set while the service runs show at
                // once. If an id occurs twice, the last title is shown.
                for (const ProductSpec& p : products)
                    if (p.id == id)
                        title = p.title;
            }
            if (title.isEmpty()) {
                res.status = 404;
                res.set_content(html_page(QStringLiteral("Not found"), QStringLiteral("<p>No such product.</p>")),
                                "text/html; charset=utf-8");
                return;
            }
            res.set_content(html_page(title, QStringLiteral("<p>A sampled instrument of the demo store.</p>")),
                            "text/html; charset=utf-8");
        });
    }
};

DemoService::DemoService(const QString& data_dir, DemoAccount account) : d(std::make_unique<Impl>())
{
    // Made absolute so that a later change of the working directory does not move the data.
    d->data_dir = QDir(data_dir).absolutePath();
    d->account = std::move(account);
    // The products are in place even if generate_default_catalogue() is not called; archives
    // missing on disk then answer 404.
    set_products(default_catalogue(d->data_dir));
    d->load_reports();
}

// Both threads use Impl and must be joined before it goes away; destroying a std::thread that was
// not joined would end the program.
DemoService::~DemoService()
{
    stop();
}

bool DemoService::generate_default_catalogue()
{
    const QDir root(d->data_dir);
    const QString stamp = root.filePath(QLatin1String(kStampName));
    bool complete = false;
    {
        // In its own block so the stamp is closed before it may be removed and written anew below.
        QFile f(stamp);
        complete = f.open(QIODevice::ReadOnly) && f.readAll() == kStampText;
    }
    if (complete) {
        // The stamp alone is not enough: one deleted archive or picture also leads to a full
        // rebuild.
        for (const ProductSpec& p : default_catalogue(d->data_dir)) {
            complete = complete && QFileInfo::exists(p.image_path);
            for (const auto* list : {&p.main_files, &p.update_files})
                for (const FileSpec& f : *list)
                    complete = complete && QFileInfo::exists(f.source_path);
        }
    }
    if (complete)
        return true;
    // The stamp goes first and comes back last. A build that is interrupted or fails therefore
    // leaves no stamp, and the next call starts over instead of trusting half a catalogue.
    QFile::remove(stamp);
    if (!root.mkpath(QStringLiteral("files")) || !root.mkpath(QStringLiteral("media")))
        return false;
    hrd::log(QStringLiteral("Generating the demo catalogue in"), d->data_dir);
    if (!build_default_files(d->data_dir))
        return false;
    return write_bytes(stamp, kStampText);
}

bool DemoService::start(int port)
{
    // Must come before the lock: the outage thread takes `lifecycle` itself, and joining it while
    // holding that mutex would wait for ever.
    end_outage();
    std::lock_guard<std::mutex> lock(d->lifecycle);
    return start_serving(port);
}

// The caller holds `lifecycle`. A server that already runs counts as success, whatever port is
// asked for.
bool DemoService::start_serving(int port)
{
    if (d->server && d->server->is_running())
        return true;
    auto server = std::make_unique<httplib::Server>();
    // Delays and slow transfers each hold one of the 16 workers; further connections wait until
    // one is free. The library takes ownership of the returned pool.
    server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Idle kept-alive connections hold a worker until this runs out, and
    // stop() waits for them.
    server->set_keep_alive_timeout(1);
    // Many requests on one connection, as production servers allow.
    server->set_keep_alive_max_count(100);
    // An answer's head and body go out without waiting for the client's
    // acknowledgement of the head, as production servers send them (else
    // each small answer waits out the client's delayed acknowledgement).
    server->set_tcp_nodelay(true);
    // Address reuse only: the library's default would also let a second
    // service listen on the same port and share its connections.
    server->set_socket_options([](auto sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
    });
    d->install_routes(*server);

    int bound = 0;
    // Port 0 lets the system choose. The port really bound is stored, so the addresses in the
    // catalogue are right and an outage can come back to the same one.
    if (port == 0) {
        bound = server->bind_to_any_port(kHost);
        if (bound <= 0)
            return false;
    } else {
        if (!server->bind_to_port(kHost, port))
            return false;
        bound = port;
    }
    d->port = bound;
    // The last stop left this true. It must be false before the first request, or every wait and
    // every archive body would end at once.
    d->stopping = false;
    d->loop_ended = false;
    httplib::Server* raw = server.get();
    d->server = std::move(server);
    d->thread = std::thread([raw, impl = d.get()] {
        raw->listen_after_bind();
        // Lets the loop below end when listening fails, since is_running() would then not become
        // true.
        impl->loop_ended = true;
    });
    // stop() only takes effect on a running server: wait for the loop.
    while (!raw->is_running() && !d->loop_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!raw->is_running()) {
        // The thread was already started, so it has to be joined and the server dropped before the
        // failure is returned.
        stop_serving();
        return false;
    }
    return true;
}

void DemoService::stop()
{
    end_outage();
    std::lock_guard<std::mutex> lock(d->lifecycle);
    stop_serving();
}

// Closes the port, so clients get no connection at all, unlike set_refuse_all(), which answers
// with 503. Returns once the server is down; the comeback happens in the background. Products,
// faults and counters live in Impl and survive.
void DemoService::refuse_connections_for(int ms)
{
    end_outage();
    {
        std::lock_guard<std::mutex> lock(d->lifecycle);
        stop_serving();
    }
    // end_outage() has just set this. It is cleared only now that no earlier outage thread is left
    // that could miss its cancellation.
    d->outage_cancelled = false;
    const int port = d->port;
    d->outage = std::thread([this, ms, port] {
        if (!wait_for(ms, d->outage_cancelled))
            return;
        std::lock_guard<std::mutex> lock(d->lifecycle);
        // Checked again under the lock, because the cancellation may have come after the wait
        // ended but before the lock was obtained; the server must not come back after that.
        if (!d->outage_cancelled && !start_serving(port))
            hrd::log(QStringLiteral("The demo service cannot listen on port %1 again.").arg(port));
    });
}

// Wakes the outage thread through its flag and joins it. Must be called without `lifecycle`, and
// does nothing lasting when no outage is pending.
void DemoService::end_outage()
{
    d->outage_cancelled = true;
    if (d->outage.joinable())
        d->outage.join();
}

void DemoService::stop_serving()
{
    // Raised first so that handlers leave their delays and transfers; the join below waits for
    // them.
    d->stopping = true;
    if (d->server)
        d->server->stop();
    if (d->thread.joinable())
        d->thread.join();
    // Only after the join, as the serving thread uses the server through a raw pointer. A second
    // call finds nothing to stop and does no harm.
    d->server.reset();
}

bool DemoService::is_running() const
{
    std::lock_guard<std::mutex> lock(d->lifecycle);
    return d->server && d->server->is_running();
}

int DemoService::port() const
{
    return d->port;
}

QString DemoService::base_url() const
{
    return d->base_url();
}

QString DemoService::api_url() const
{
    return base_url() + QStringLiteral("/api");
}

QString DemoService::data_dir() const
{
    return d->data_dir;
}

DemoAccount DemoService::account() const
{
    return d->account;
}

// Replaces the whole script of the file with this one fault.
void DemoService::set_fault(const QString& filename, Fault f)
{
    set_fault_script(filename, {f});
}

// Name the file exactly as the catalogue does: handle_file() looks up the catalogue's name, not
// the address. An empty script means no fault.
void DemoService::set_fault_script(const QString& filename, std::vector<Fault> script)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->faults[filename] = std::deque<Fault>(script.begin(), script.end());
}

// Also restarts the numbering passed to the request hook at 0. The hook itself stays set.
void DemoService::clear_faults()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->faults.clear();
    d->archive_requests.clear();
}

void DemoService::set_request_hook(std::function<void(const QString& filename, int index)> hook)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->request_hook = std::move(hook);
}

// Applies from the next archive request on; a transfer under way keeps the rate it began with.
void DemoService::set_default_trickle(int bytes_per_second)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->default_trickle = qMax(0, bytes_per_second);
}

bool DemoService::release_update()
{
    return release_update_in(d->data_dir);
}

// Needs no service object, so another process can release the update. Only the existence of the
// marker counts, not its text.
bool DemoService::release_update_in(const QString& data_dir)
{
    if (!QDir().mkpath(data_dir))
        return false;
    return write_bytes(QDir(data_dir).filePath(QLatin1String(kReleasedName)), QByteArrayLiteral("released\n"));
}

bool DemoService::update_released() const
{
    return d->released();
}

// Counts reports alone, without the figure the catalogue started with: an archive listed with "5"
// and reported once gives 1 here.
int DemoService::report_count(const QString& key) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto it = d->reports.find(key);
    return it == d->reports.end() ? 0 : it->second;
}

void DemoService::set_products(std::vector<ProductSpec> products)
{
    // Missing keys are filled in on the caller's copy before the lock is taken, so that work does
    // not hold up requests.
    for (ProductSpec& p : products)
        for (auto* list : {&p.main_files, &p.update_files})
            for (FileSpec& f : *list)
                if (f.key.isEmpty())
                    f.key = default_file_key(f.filename);
    // Pictures by the name in their address (the last one of a name wins).
    QHash<QString, QString> pictures;
    for (const ProductSpec& p : products)
        if (!p.image_path.isEmpty())
            pictures.insert(QFileInfo(p.image_path).fileName(), p.image_path);
    std::lock_guard<std::mutex> lock(d->mutex);
    // Products and pictures change under one lock, so no request sees new products with the old
    // picture table. Reports stay, as they belong to keys and not to products.
    d->products = std::move(products);
    d->pictures = std::move(pictures);
}

std::vector<ProductSpec> DemoService::products() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->products;
}

void DemoService::set_login_override(int status, const QByteArray& body)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->login_override = true;
    d->override_status = status;
    d->override_body = body;
}

void DemoService::clear_login_override()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->login_override = false;
}

// Looks at the newest request for the path, given with spaces instead of "+". An empty result can
// mean no such request, no such header or an empty value.
QString DemoService::last_request_header(const QString& path, const QString& name) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto it = d->last_headers.find(path);
    if (it == d->last_headers.end())
        return {};
    const auto header = it->second.find(name.toStdString());  // names compare without regard to case
    return header == it->second.end() ? QString() : from_std(header->second);
}

int DemoService::request_count(const QString& path) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto it = d->requests.find(path);
    return it == d->requests.end() ? 0 : it->second;
}

// Replaces the contents under the lock, so a request reads its entity tag either before or after
// the change. The generation rises only after a successful write, which makes the tag differ even
// for identical size and time.
bool DemoService::change_file(const QString& filename, const QByteArray& bytes)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    FileSpec entry;
    if (!d->find_file(filename, &entry) || !write_bytes(entry.source_path, bytes))
        return false;
    ++d->generations[entry.filename];
    return true;
}

QString DemoService::etag_of(const QString& filename) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    FileSpec entry;
    if (!d->find_file(filename, &entry))
        return {};
    return from_std(d->file_etag(entry.filename, QFileInfo(entry.source_path)));
}

// Takes the catalogue's name. Error pages and gzip answers are not included, as only send()
// counts.
qint64 DemoService::bytes_served(const QString& filename) const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    const auto it = d->served.find(filename);
    return it == d->served.end() ? 0 : it->second;
}

qint64 DemoService::bytes_served_total() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    qint64 total = 0;
    for (const auto& entry : d->served)
        total += entry.second;
    return total;
}

int DemoService::most_files_at_once() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->most_files_at_once;
}

void DemoService::reset_transfer_stats()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->served.clear();
    // Starts from the transfers still running, not from 0, since they can overlap with the next
    // ones. The running count itself must stay, because each of them will still lower it.
    d->most_files_at_once = d->files_in_flight;
}

void DemoService::set_report_delay(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->report_delay_ms = qMax(0, ms);
}

void DemoService::set_refuse_all(bool refuse)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->refuse_all = refuse;
}

void DemoService::set_login_delay(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->login_delay_ms = qMax(0, ms);
}

// Affects the home page only; the other fixed pages answer at once.
void DemoService::set_site_delay(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->site_delay_ms = qMax(0, ms);
}

void DemoService::set_picture_delay(int ms)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->picture_delay_ms = qMax(0, ms);
}

DemoService::PictureStats DemoService::picture_stats() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->picture_stats;
}

void DemoService::reset_picture_stats()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->picture_stats = PictureStats{};
    // Connections that stay open count again with their next picture request.
    d->picture_connections.clear();
    // Pictures still being answered keep their old number and no longer add to the new statistics.
    // The in-flight count is left alone, as those requests will lower it themselves.
    ++d->picture_stats_generation;
}

}  // namespace hrd::demo
