/*
 * Turns a seed number into a whole test scenario and into text that describes it. It works in two
 * steps: draw_product chooses archives, settings and vendor changes, then draw_faults, which needs
 * the file sizes, adds bad answers, kills, an outage and disk trouble to the same Plan. Both steps
 * rebuild the root generator from the seed and fork one stream per area. Within a stream the order
 * and number of draws are part of the result, so an added, removed or moved draw changes what
 * later draws of that stream give for known seeds.
 */
#include "plan.h"

#include "prng.h"

#include <algorithm>

namespace hrd::sim {

using demo::Fault;

namespace {

// The streams of a seed's plan, one per area.
enum Stream : uint64_t { ProductStream = 1, FaultStream = 2, ChangeStream = 3, KillStream = 4, DiskStream = 5 };

constexpr int64_t kKiB = 1024;
constexpr int kStallMs = 2500;  // longer than the engine's stall limit in the simulation (1 s)

// The entry is never empty: the smallest size is 1 byte for noise and 20 KiB for text.
EntryPlan draw_entry(Prng& r, const QString& path, bool may_compress)
{
    EntryPlan e;
    e.path = path;
    // The && skips the draw when may_compress is false, so such an entry takes one value fewer
    // from the stream.
    e.compressible = may_compress && r.percent(35);
    // Text that unpacks to far more than it downloads (what fills a disk
    // checked against download sizes), or noise of a few kilobytes.
    e.size = e.compressible ? r.between(20 * kKiB, 400 * kKiB) : r.between(1, 60 * kKiB);
    e.salt = r.next();
    return e;
}

ArchivePlan draw_archive(Prng& r, int index, bool external_extractor)
{
    ArchivePlan a;
    const int roll = static_cast<int>(r.below(100));
    // Out of 100 rolls, 60 give a ZIP, 25 a RAR set and 15 an external set. Without the external
    // extractor a roll of 92 gives a plain RAR set instead. Both RAR kinds make the same draws
    // below, so the flag changes only the kind and leaves the rest of the product as it was.
    a.kind = roll < 60
                 ? ArchivePlan::Kind::Zip
                 : (roll < 85 || !external_extractor ? ArchivePlan::Kind::RarSet : ArchivePlan::Kind::RarSetExternal);
    // The index makes stems unique within a plan (index 0 gives "A1"). The file names built from
    // them serve as keys in Plan::scripts.
    a.stem = QStringLiteral("A%1").arg(index + 1);
    const QString top = a.stem + QLatin1Char('/');
    const int count = static_cast<int>(r.between(1, 5));
    if (a.kind == ArchivePlan::Kind::Zip) {
        // Also passed to draw_entry as may_compress, so an archive that is merely stored holds
        // noise entries only.
        a.deflate = r.percent(85);
        // The other half of the ZIP archives have no entries for their folders, so the folders are
        // known only from the paths of the files.
        if (r.percent(50))
            a.folders << top << top + QStringLiteral("Samples/");
        for (int i = 0; i < count; ++i)
            a.entries.push_back(draw_entry(r, top + QStringLiteral("Samples/s%1.wav").arg(i + 1), a.deflate));
        // A noise entry in every archive, so that a same-size change has bytes to change.
        a.entries.push_back(draw_entry(r, top + QStringLiteral("Presets/p.txt"), false));
    } else {
        a.volumes = static_cast<int>(r.between(2, 3));
        a.folders << top << top + QStringLiteral("Samples/");
        // One entry more than drawn, so a set has at least two. With the lower bound of 2 KiB
        // each, there are at least 4 KiB to spread over two or three volumes; a drawn size of 300
        // bytes becomes 2048.
        for (int i = 0; i < count + 1; ++i) {
            EntryPlan e = draw_entry(r, top + QStringLiteral("Samples/s%1.wav").arg(i + 1), false);
            e.size = std::max<int64_t>(e.size, 2 * kKiB);
            a.entries.push_back(e);
        }
    }
    return a;
}

// Builds a fault that applies to a single answer (times is 1). draw_script sets times to 0 for the
// one that stays.
Fault answer(Fault::Kind kind, int64_t bytes, int rate)
{
    Fault f;
    f.kind = kind;
    f.bytes = bytes;
    f.bytes_per_second = rate;
    f.times = 1;
    return f;
}

// One misbehaving answer for a file of `size` bytes.
Fault draw_fault(Prng& r, int64_t size, int rate)
{
    // Keeps a cut short of the end: for a file of 500 bytes the offsets go up to 499, so at least
    // one byte is missing. The bound stays at 1 for a file of one byte or none.
    const int64_t inside = std::max<int64_t>(1, size - 1);
    // Eleven equal chances. CutBody has two of them, and 10, the one value without a case of its
    // own, lands in default.
    switch (r.below(11)) {
    case 0:
    case 1:
        return answer(Fault::CutBody, r.between(1, inside), rate);
    case 2:
        // A byte count of 0 means the answer is not cut at all; describe_fault reads it the same
        // way.
        return answer(Fault::IgnoreRange, r.percent(60) ? r.between(1, inside) : 0, rate);
    case 3:
        // Starts at 1, since an offset of 0 would be the correct range and no fault.
        return answer(Fault::WrongRange, r.between(1, 1000), rate);
    case 4:
        return answer(Fault::IgnoreIfRange, r.percent(50) ? r.between(1, inside) : 0, rate);
    case 5: {
        Fault f = answer(Fault::ErrorStatus, 0, rate);
        f.status = r.pick(std::vector<int>{500, 502, 503});
        return f;
    }
    case 6: {
        // The lower bound of 0 lets the answer stall before its first body byte.
        Fault f = answer(Fault::Stall, r.between(0, inside), rate);
        f.stall_ms = kStallMs;
        return f;
    }
    case 7:
        return answer(Fault::NoContentLength, 0, rate);
    case 8:
        return answer(Fault::ShortLength, r.between(1, inside), rate);
    case 9:
        return answer(Fault::BrokenChunked, r.between(1, inside), rate);
    default:
        return answer(Fault::None, 0, rate);  // a sound answer between faulty ones
    }
}

// The answers of one file: a few faulty ones, now and then a fault that stays.
std::vector<Fault> draw_script(Prng& r, int64_t size, int rate)
{
    std::vector<Fault> script;
    const int roll = static_cast<int>(r.below(100));
    // A roll below 40 gives no fault, below 65 one, below 80 two, and otherwise three to five. A
    // roll of 72, for example, gives two.
    const int count = roll < 40 ? 0 : roll < 65 ? 1 : roll < 80 ? 2 : static_cast<int>(r.between(3, 5));
    script.reserve(static_cast<size_t>(count) + 1);
    for (int i = 0; i < count; ++i)
        script.push_back(draw_fault(r, size, rate));
    // Comes after the single faults because a fault that stays covers all later answers, so
    // nothing placed behind it would have its turn.
    if (r.percent(6)) {
        // A server that keeps misbehaving: every later answer is cut (with or
        // without ranges), or an error.
        const int64_t cut = r.between(1, std::max<int64_t>(1, size / 3));
        // Half of these ignore ranges, a quarter cut the body and a quarter answer with an error.
        // A cut sends at most a third of the file: 300 bytes of 900. The error keeps the status a
        // new Fault starts with, since none is drawn here.
        Fault stays = r.percent(50)
                          ? answer(Fault::IgnoreRange, cut, rate)
                          : (r.percent(50) ? answer(Fault::CutBody, cut, rate) : answer(Fault::ErrorStatus, 0, rate));
        stays.times = 0;
        script.push_back(stays);
    }
    return script;
}

QString kind_name(ArchivePlan::Kind kind)
{
    switch (kind) {
    case ArchivePlan::Kind::Zip:
        return QStringLiteral("ZIP");
    case ArchivePlan::Kind::RarSet:
        return QStringLiteral("RAR set");
    case ArchivePlan::Kind::RarSetExternal:
        return QStringLiteral("RAR set for the external extractor");
    }
    return {};
}

}  // namespace

// Volume numbers start at 1 and are not padded: stem "A2" with three volumes gives A2.part1.rar to
// A2.part3.rar. A ZIP ignores `volumes`.
QStringList ArchivePlan::files() const
{
    if (kind == Kind::Zip)
        return {stem + QStringLiteral(".zip")};
    QStringList names;
    for (int i = 1; i <= volumes; ++i)
        names << QStringLiteral("%1.part%2.rar").arg(stem).arg(i);
    return names;
}

// draw_faults walks this list with a single stream, so the order also decides which draws each
// file gets.
QStringList Plan::files() const
{
    QStringList names;
    for (const ArchivePlan& a : archives)
        names << a.files();
    return names;
}

Plan draw_product(uint64_t seed, bool external_extractor)
{
    // Only forked and never drawn from. fork() leaves its source unchanged, so the order in which
    // the streams are made does not matter, and draw_faults gets the same root from plan.seed.
    const Prng root(seed);
    Prng r = root.fork(ProductStream);
    Plan plan;
    plan.seed = seed;
    plan.title = QStringLiteral("Product %1").arg(seed);
    // At least one archive, which the draw of c.archive below relies on.
    const int count = static_cast<int>(r.between(1, 4));
    for (int i = 0; i < count; ++i)
        plan.archives.push_back(draw_archive(r, i, external_extractor));
    plan.rate = static_cast<int>(r.between(1500 * kKiB, 8000 * kKiB));
    plan.parallel_downloads = r.percent(40) ? 1 : 2;
    // Below 40 the threshold is 16 KiB, below 70 it is 64 KiB. Otherwise it is 2^40 bytes, far
    // above any archive drawn here, which turns early unpacking off.
    const int early = static_cast<int>(r.below(100));
    // Most ZIP archives are unpacked while they download; some only once on disk.
    plan.unpack_early_from = early < 40 ? 16 * kKiB : early < 70 ? 64 * kKiB : int64_t{1} << 40;
    plan.del_archives = r.percent(30);

    Prng changes = root.fork(ChangeStream);
    if (changes.percent(30)) {
        const int changed = static_cast<int>(changes.between(1, 2));
        // The archive is drawn afresh each time, so two changes may hit the same one.
        for (int i = 0; i < changed; ++i) {
            ChangePlan c;
            const int what = static_cast<int>(changes.below(100));
            // 45 in 100 keep the size, 30 change it and 25 touch only the validators.
            c.what = what < 45 ? ChangePlan::What::SameSize
                               : (what < 75 ? ChangePlan::What::OtherSize : ChangePlan::What::ValidatorsOnly);
            c.archive = static_cast<int>(changes.below(plan.archives.size()));
            c.at_request = changes.percent(40) ? -1 : static_cast<int>(changes.between(1, 4));
            plan.changes.push_back(c);
        }
    }

    return plan;
}

// Expects a plan from draw_product: the seed, the archives and the rate are read from it. Kill
// points, the outage and the disk limits scale with the totals, so they fall within the range of
// bytes the install deals with.
void draw_faults(Plan& plan, const FileSizes& sizes, int64_t unpacked_total)
{
    const Prng root(plan.seed);
    Prng faults = root.fork(FaultStream);
    int64_t download_total = 0;
    for (const QString& name : plan.files()) {
        const auto it = sizes.find(name);
        // A name without a known size counts as one byte, which keeps the ranges below valid.
        const int64_t size = it != sizes.end() ? it->second : 1;
        download_total += size;
        std::vector<Fault> script = draw_script(faults, size, plan.rate);
        // Files without faults get no key in the map, so describe() lists only those that have a
        // script.
        if (!script.empty())
            plan.scripts[name] = std::move(script);
    }

    Prng kills = root.fork(KillStream);
    const int kill_roll = static_cast<int>(kills.below(100));
    // 60 in 100 plans have no kill, 30 have one and 10 have two.
    const int kill_count = kill_roll < 60 ? 0 : kill_roll < 90 ? 1 : 2;
    for (int i = 0; i < kill_count; ++i) {
        KillPlan k;
        const int when = static_cast<int>(kills.below(100));
        if (when < 50) {
            k.when = KillPlan::When::Bytes;
            k.amount = kills.between(1, std::max<int64_t>(1, download_total));
        } else if (when < 80) {
            k.when = KillPlan::When::Events;
            k.amount = kills.between(1, 60);
        } else {
            k.when = KillPlan::When::Unpacking;
            k.amount = kills.between(1, 8);
        }
        plan.kills.push_back(k);
    }
    // Braces evaluate their items from left to right, so after_bytes is drawn before ms with every
    // compiler. As arguments of a function call the two draws could happen in either order, and a
    // seed would no longer fix the plan.
    if (kills.percent(15))
        plan.outage = OutagePlan{kills.between(0, download_total), kills.pick(std::vector<int>{100, 250, 500, 1500})};
    // A product with a set for the external extractor: now and then the
    // program is killed while the extractor runs.
    const bool external = std::any_of(plan.archives.begin(), plan.archives.end(),
                                      [](const ArchivePlan& a) { return a.kind == ArchivePlan::Kind::RarSetExternal; });
    // Replaces the first kill and adds none, so the number of kills stays as drawn. This is the
    // last draw of the stream and happens only for products with an external set, so it shifts
    // nothing else. The amount 0 means the first extractor the run starts.
    if (external && !plan.kills.empty() && kills.percent(50))
        plan.kills.front() = KillPlan{KillPlan::When::Extracting, 0};

    Prng disk = root.fork(DiskStream);
    const int disk_roll = static_cast<int>(disk.below(100));
    // Rolls of 35 and more leave the mode at its default, Ample.
    if (disk_roll < 20) {
        plan.disk.mode = DiskPlan::Mode::Tight;
        // Values from 91 to 109 cannot come up, so the disk is either clearly too small or has at
        // least a tenth to spare.
        plan.disk.percent =
            disk.percent(50) ? static_cast<int>(disk.between(20, 90)) : static_cast<int>(disk.between(110, 200));
    } else if (disk_roll < 35) {
        plan.disk.mode = DiskPlan::Mode::FillsAt;
        // The upper end is all archives plus all their contents side by side; 0 fills the disk
        // before anything is written.
        plan.disk.fill_at = disk.between(0, download_total + unpacked_total);
    }
    // Drawn apart from the mode, so a refusal can come together with any kind of disk. A roll of 5
    // gives a read error, 9 an open error, and 12 or more nothing.
    const int refusal = static_cast<int>(disk.below(100));
    if (refusal < 12) {
        const bool reads = refusal < 7;
        plan.disk.refusal = reads ? DiskPlan::Refusal::ReadError : DiskPlan::Refusal::OpenError;
        // The unit depends on the kind: bytes read for ReadError, number of opens for OpenError.
        plan.disk.refusal_after = reads ? disk.between(0, 2 * download_total) : disk.between(0, 30);
        plan.disk.refusal_count = static_cast<int>(disk.between(1, 3));
    }
}

// Also words kinds that draw_fault does not produce (DropAfter, Trickle, Gzip), since demo::Fault
// has them.
QString describe_fault(const Fault& f)
{
    QString text;
    switch (f.kind) {
    case Fault::None:
        text = QStringLiteral("sound");
        break;
    case Fault::DropAfter:
        text = QStringLiteral("cut at byte %1 of the file").arg(f.bytes);
        break;
    case Fault::NoContentLength:
        text = QStringLiteral("no Content-Length, whole file");
        break;
    case Fault::BrokenChunked:
        text = QStringLiteral("chunked, breaks off at byte %1").arg(f.bytes);
        break;
    case Fault::ErrorStatus:
        text = QStringLiteral("status %1").arg(f.status);
        break;
    case Fault::Trickle:
        text = QStringLiteral("trickle");
        break;
    case Fault::ShortLength:
        text = QStringLiteral("Content-Length %1, more follows").arg(f.bytes);
        break;
    case Fault::Gzip:
        text = QStringLiteral("gzip-encoded");
        break;
    case Fault::CutBody:
        text = QStringLiteral("cut after %1 bytes").arg(f.bytes);
        break;
    case Fault::IgnoreRange:
        text = f.bytes > 0 ? QStringLiteral("Range ignored, cut after %1 bytes").arg(f.bytes)
                           : QStringLiteral("Range ignored");
        break;
    case Fault::WrongRange:
        text = QStringLiteral("Content-Range %1 bytes off").arg(f.bytes);
        break;
    case Fault::IgnoreIfRange:
        text = f.bytes > 0 ? QStringLiteral("If-Range ignored, cut after %1 bytes").arg(f.bytes)
                           : QStringLiteral("If-Range ignored");
        break;
    case Fault::Stall:
        text = QStringLiteral("stalls after %1 bytes for %2 ms").arg(f.bytes).arg(f.stall_ms);
        break;
    }
    // Zero stands for "no end" and not for "no times", as set in draw_script.
    return f.times == 0 ? text + QStringLiteral(", from then on") : text;
}

QStringList Plan::describe() const
{
    QStringList lines;
    lines << QStringLiteral("product \"%1\": %2 archive(s); rate %3 B/s; %4 download(s) at once; "
                            "ZIP archives of %5 bytes or more unpacked while downloading; archives %6 after unpacking")
                 .arg(title)
                 .arg(archives.size())
                 .arg(rate)
                 .arg(parallel_downloads)
                 .arg(unpack_early_from)
                 .arg(del_archives ? QStringLiteral("deleted") : QStringLiteral("kept"));
    for (const ArchivePlan& a : archives) {
        int64_t unpacked = 0;
        int compressible = 0;
        for (const EntryPlan& e : a.entries) {
            unpacked += e.size;
            compressible += e.compressible ? 1 : 0;
        }
        // The first arg() fills %1 and %2 together and each later call takes the lowest marker
        // left, so the calls must follow the order of the markers.
        lines << QStringLiteral("  %1: %2, %3 file(s) (%4 compressible), %5 bytes unpacked%6")
                     .arg(a.files().join(QStringLiteral(", ")), kind_name(a.kind))
                     .arg(a.entries.size())
                     .arg(compressible)
                     .arg(unpacked)
                     .arg(a.kind == ArchivePlan::Kind::Zip && !a.deflate ? QStringLiteral(", stored") : QString());
    }
    // The map is sorted by file name, so the lines come in that order and not archive by archive.
    for (const auto& [file, script] : scripts) {
        QStringList answers;
        for (const Fault& f : script)
            answers << describe_fault(f);
        lines << QStringLiteral("  answers to %1: %2").arg(file, answers.join(QStringLiteral("; ")));
    }
    for (const ChangePlan& c : changes) {
        const QString what = c.what == ChangePlan::What::SameSize    ? QStringLiteral("same size")
                             : c.what == ChangePlan::What::OtherSize ? QStringLiteral("another size")
                                                                     : QStringLiteral("same bytes, new validators");
        // The index is not checked here; draw_product keeps it below the number of archives.
        lines << QStringLiteral("  vendor replaces %1 (%2) %3")
                     .arg(archives[static_cast<size_t>(c.archive)].stem, what,
                          c.at_request < 0 ? QStringLiteral("before the clean run")
                                           : QStringLiteral("before answer %1 to its first file").arg(c.at_request));
    }
    for (const KillPlan& k : kills) {
        // Handled first because its amount counts extractors started earlier, which does not fit
        // the wording "killed after".
        if (k.when == KillPlan::When::Extracting) {
            lines << QStringLiteral("  killed while the external extractor runs, then started again");
            continue;
        }
        const QString when = k.when == KillPlan::When::Bytes    ? QStringLiteral("archive bytes sent")
                             : k.when == KillPlan::When::Events ? QStringLiteral("event lines")
                                                                : QStringLiteral("unpacking events");
        lines << QStringLiteral("  killed after %1 %2, then started again").arg(k.amount).arg(when);
    }
    if (outage)
        lines << QStringLiteral("  connections refused for %1 ms after %2 archive bytes")
                     .arg(outage->ms)
                     .arg(outage->after_bytes);
    if (disk.refusal == DiskPlan::Refusal::ReadError)
        lines << QStringLiteral("  the machine refuses %1 read(s) (EIO) after %2 bytes read below the content folder")
                     .arg(disk.refusal_count)
                     .arg(disk.refusal_after);
    else if (disk.refusal == DiskPlan::Refusal::OpenError)
        lines << QStringLiteral("  the machine refuses %1 open(s) (EMFILE) after %2 opens below the content folder")
                     .arg(disk.refusal_count)
                     .arg(disk.refusal_after);
    // Unlike the outage and the refusals, the disk gets a line in every plan, even when it is
    // ample.
    switch (disk.mode) {
    case DiskPlan::Mode::Ample:
        lines << QStringLiteral("  disk: ample");
        break;
    case DiskPlan::Mode::Tight:
        lines << QStringLiteral("  disk: %1 % of what the install needs").arg(disk.percent);
        break;
    case DiskPlan::Mode::FillsAt:
        lines << QStringLiteral("  disk: filled by another program after %1 bytes written").arg(disk.fill_at);
        break;
    }
    return lines;
}

}  // namespace hrd::sim
