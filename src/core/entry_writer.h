#pragma once

// The one way archive entries reach the disk, for ZIP and RAR alike. Every
// entry lands below the product folder: its stored name is cleaned, its
// parent folders are walked one by one without following symbolic links (a
// link in the way refuses the entry), a file is written under a temporary
// name beside its place and replaces what was there (a file or a link, never
// written through) only once it is complete, so a stopped or failed entry
// leaves the older file as it was, and a link entry is made only when its
// target stays inside the product folder. Finder metadata (".DS_Store") is
// skipped.

#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace hrd {

// True for entries that are Finder metadata: never unpacked, counted as done.
bool is_finder_metadata(const QString& stored_name);

// The lexical resolution of a link target from the folder that holds the link
// (both relative to the product folder, "/" separators). Empty when the target
// is absolute, leaves the product folder, or climbs out of a part it names
// itself ("a/../b": the part may be a link, which the system would climb out
// of from where it leads); "." for the product folder itself. The link's own
// folders are real folders (the writer makes them), so ".." parts at the
// start of a target climb where they seem to.
QString resolve_link_target(const QString& link_folder, const QString& target);

// A file being written for an entry, under a temporary name beside its
// place. finish() puts it in place; closing it without finish() removes it,
// so a partial file is never left behind and never replaces a whole one.
class OutputFile {
public:
    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool is_open() const;
    // Writes the bytes at the given offset of the file (entries are written in
    // order; a gap is left as a hole). False on a write error (error() says why).
    bool write(const char* data, size_t size);
    bool write_at(int64_t offset, const char* data, size_t size);
    bool finish();   // closes the file and puts it in place; false when that or the last writes failed
    void discard();  // closes and removes the partial file
    QString error() const { return error_; }
    // The system's error code of the failure (ENOSPC, EDQUOT, ...); 0 when not told.
    int error_code() const { return error_code_; }
    int64_t written() const { return position_; }

private:
    friend class EntryWriter;
    struct Handle;
    std::unique_ptr<Handle> handle_;
    bool failed(int code);  // keeps the code and its text; false
    int64_t position_ = 0;
    int64_t end_ = 0;
    QString error_;
    int error_code_ = 0;
};

// The temporary name an entry's file is written under beside its place
// (hidden, and the same for the same name, so that one left by a program
// that was ended is replaced by the next attempt).
QString temporary_entry_name(const QString& name);

class EntryWriter {
public:
    enum class Outcome {
        Done,     // written or made
        Skipped,  // Finder metadata, or a name that cleans to nothing: counted as done
        Refused,  // unsafe (link in the way, link target outside): skipped with a log line, counted as done
        Failed    // the disk said no (full, not allowed, a file where a folder must be): the run fails
    };

    // root: the product folder, made when missing. Everything written stays below it.
    explicit EntryWriter(const QString& root);
    ~EntryWriter();
    EntryWriter(const EntryWriter&) = delete;
    EntryWriter& operator=(const EntryWriter&) = delete;

    bool ok() const;  // false when the product folder cannot be made or opened (reason())
    QString root() const { return root_; }

    Outcome make_folder(const QString& stored_name);
    // Opens a fresh file for the entry (an existing file or link in its place is removed first).
    Outcome open_file(const QString& stored_name, OutputFile& file);
    // A symbolic link whose target, resolved from the link's folder, stays inside the root.
    Outcome make_symlink(const QString& stored_name, const QString& target);
    // A hard link to an earlier entry (target: its stored name), a regular file below the root.
    Outcome make_hardlink(const QString& stored_name, const QString& target_stored_name);

    // Moves everything an external extractor unpacked into `staging` (a
    // folder of our own below the root) into place below the root, under the
    // same rules as entries: folders walked without following links, files
    // renamed into place (replacing what was there), links kept only when their
    // targets stay inside, Finder metadata left behind. Stops at the first
    // failure. `adopted` hears of each file or link put in place (its path
    // below the root, cleaned; whether it is a link).
    using Adopted = std::function<void(const QString& path, bool link)>;
    Outcome adopt_tree(const QString& staging, const Adopted& adopted = {});

    // Skips an entry the caller will not unpack, with the same log line as a refusal.
    Outcome refuse_entry(const QString& stored_name, const QString& why);

    // Why the last call was refused or failed ("" after Done).
    QString reason() const { return reason_; }
    // The system's error code of the last failure (ENOSPC, ...); 0 when not told.
    int error_code() const { return error_code_; }
    // The path below the root the last call was about (cleaned), for log lines.
    QString target_path() const { return path_; }

private:
    struct Impl;
    void begin(const QString& stored_name);
    Outcome place_file(const QString& relative, const QString& from);
    Outcome adopt_folder(const QString& folder, const QString& relative, const Adopted& adopted);
    Outcome refuse(const QString& why);  // logs "Skipped <entry>: <why>"
    Outcome fail(const QString& why, int error_code = 0);
    QString root_;
    QString reason_;
    int error_code_ = 0;
    QString stored_;
    QString path_;
    std::unique_ptr<Impl> d_;
};

}  // namespace hrd
