// Path cleaning and the names that build paths: whatever an archive or the
// service sends, a cleaned entry path is relative, has no "." or ".." part,
// no ":" and no zero character, and cleaning it again changes nothing; a
// name is only accepted, and only joined to a folder, when the joined path
// stays below that folder.

#include "core/path_safety.h"
#include "fuzz_support.h"

#include <QDir>

using namespace hrd;

namespace {

// The bases differ in form: absolute, relative, with and without a trailing slash, with a drive
// letter, and the root itself. The checks below run a name against each of them.
const QStringList& folders()
{
    static const QStringList list{
        QStringLiteral("/home/user/Contents"), QStringLiteral("/home/user/Contents/"), QStringLiteral("Contents"),
        QStringLiteral("./Contents/"),         QStringLiteral("C:/Music/Contents"),    QStringLiteral("/")};
    return list;
}

// An empty result from path_under means the name was refused, which is acceptable here, so just
// the joins that succeed are tested.
void check_joined(const QString& name)
{
    for (const QString& folder : folders()) {
        const QString joined = path_under(folder, name);
        if (joined.isEmpty())
            continue;
        const QString base = QDir::cleanPath(folder);
        const QString clean = QDir::cleanPath(joined);
        // The added slash keeps a sibling such as "/home/user/Contents2" from passing as below
        // "/home/user/Contents". For the folder "/" the cleaned base already ends in a slash, and
        // a second one would match no path.
        const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
        fuzz::require(clean.startsWith(prefix) && clean.size() > prefix.size(), "path_under stays below its folder",
                      folder + QStringLiteral(" + ") + name + QStringLiteral(" = ") + joined);
    }
}

// Ties is_safe_path_name to path_under in both directions: a name joins the sample folder exactly
// when it is reported safe.
void check_name(const QString& name)
{
    const bool safe = is_safe_path_name(name);
    if (safe) {
        fuzz::require(!name.contains(QLatin1Char(':')) && !name.contains(QChar(0)), "a safe name has no ':' or zero",
                      name);
        fuzz::require(!name.startsWith(QLatin1Char('/')) && !name.startsWith(QLatin1Char('\\')),
                      "a safe name is relative", name);
        // Backslashes count as separators too, so "a\..\b" is split into "a", ".." and "b" and
        // fails if it was called safe.
        for (const QString& part : QString(name).replace(QLatin1Char('\\'), QLatin1Char('/')).split(QLatin1Char('/')))
            fuzz::require(part != QLatin1String(".."), "a safe name has no '..' part", name);
        fuzz::require(!path_under(QStringLiteral("/home/user/Contents"), name).isEmpty(), "a safe name joins", name);
    } else {
        fuzz::require(path_under(QStringLiteral("/home/user/Contents"), name).isEmpty(), "an unsafe name does not join",
                      name);
    }
    check_joined(name);

    const QString cleaned = clean_entry_path(name);
    if (cleaned.isEmpty())
        return;
    fuzz::require(!cleaned.startsWith(QLatin1Char('/')), "a cleaned path is relative",
                  name + QStringLiteral(" -> ") + cleaned);
    fuzz::require(!cleaned.contains(QLatin1Char('\\')) && !cleaned.contains(QLatin1Char(':'))
                      && !cleaned.contains(QChar(0)),
                  "a cleaned path has no '\\', ':' or zero", name + QStringLiteral(" -> ") + cleaned);
    QString body = cleaned;
    // One trailing slash may stay as the mark of a folder. Without the chop, "a/b/" would split
    // into "a", "b" and an empty part and fail the test below.
    if (body.endsWith(QLatin1Char('/')))
        body.chop(1);
    for (const QString& part : body.split(QLatin1Char('/')))
        fuzz::require(!part.isEmpty() && part != QLatin1String(".") && part != QLatin1String(".."),
                      "a cleaned path has no empty, '.' or '..' part", name + QStringLiteral(" -> ") + cleaned);
    fuzz::require(clean_entry_path(cleaned) == cleaned, "cleaning twice changes nothing",
                  name + QStringLiteral(" -> ") + cleaned);
    fuzz::require(is_safe_path_name(cleaned), "a cleaned path is a safe name", name + QStringLiteral(" -> ") + cleaned);
    // Stricter than check_joined: once a path is cleaned, a refusal by any of the folders is a
    // failure.
    for (const QString& folder : folders()) {
        const QString joined = path_under(folder, cleaned);
        fuzz::require(!joined.isEmpty(), "a cleaned path joins every folder", folder + QStringLiteral(" + ") + cleaned);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::init();
    return 0;
}

// The same bytes are decoded in several ways because each reaches other strings. UTF-8 decoding
// replaces malformed sequences, Latin-1 turns each byte into one character, and UTF-16, used for
// even sizes, can yield unpaired surrogates.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    const int n = static_cast<int>(size);
    check_name(QString::fromUtf8(text, n));
    check_name(QString::fromLatin1(text, n));
    if (size % 2 == 0)
        check_name(QString::fromUtf16(reinterpret_cast<const char16_t*>(data), n / 2));
    return 0;
}
