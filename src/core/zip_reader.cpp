#include "core/zip_reader.h"

#include "core/log.h"

#include <zip.h>
#include <zlib.h>

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace hrd {

namespace {

constexpr size_t kCopyBufferSize = size_t{1024} * 1024;
constexpr size_t kReadBufferSize = size_t{1024} * 1024;
constexpr size_t kInflateInputSize = size_t{256} * 1024;

zip_t* as_zip(void* archive)
{
    return static_cast<zip_t*>(archive);
}

}  // namespace

ZipReader::~ZipReader()
{
    close();
}

bool ZipReader::open(const QString& path)
{
    close();
    error_.clear();
    // libzip pulls compressed data in small pieces; a large stdio buffer under
    // it turns them into few large reads.
    FILE* file = std::fopen(QFile::encodeName(path).constData(), "rb");
    if (!file) {
        error_ = QStringLiteral("cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    read_buffer_.resize(kReadBufferSize);
    std::setvbuf(file, read_buffer_.data(), _IOFBF, read_buffer_.size());
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
    } else if (zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error)) {
        zip_error_fini(&error);
        archive_ = archive;
        return check_sizes(path);
    } else {
        zip_source_free(source);  // closes the file
    }
    error_ = QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(zip_error_strerror(&error)));
    zip_error_fini(&error);
    return false;
}

bool ZipReader::check_sizes(const QString& path)
{
    const zip_int64_t count = zip_get_num_entries(as_zip(archive_), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(as_zip(archive_), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            continue;
        if (st.size > static_cast<zip_uint64_t>(kMaxZipEntrySize)) {
            error_ =
                QStringLiteral("cannot open %1: entry %2 declares an impossible size")
                    .arg(path, (st.valid & ZIP_STAT_NAME) && st.name ? QString::fromUtf8(st.name) : QString::number(i));
            close();
            return false;
        }
    }
    return true;
}

void ZipReader::close()
{
    if (archive_) {
        zip_discard(as_zip(archive_));  // closes the file
        archive_ = nullptr;
    }
    read_buffer_ = std::vector<char>();
}

std::vector<ZipEntry> ZipReader::entries() const
{
    std::vector<ZipEntry> result;
    if (!archive_)
        return result;
    const zip_int64_t count = zip_get_num_entries(as_zip(archive_), 0);
    result.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(as_zip(archive_), static_cast<zip_uint64_t>(i), 0, &st) != 0)
            continue;
        ZipEntry entry;
        entry.index = i;
        entry.name = (st.valid & ZIP_STAT_NAME) && st.name ? QString::fromUtf8(st.name) : QString();
        // A declared size is only trusted within limits (open() refuses archives beyond them).
        entry.size =
            (st.valid & ZIP_STAT_SIZE)
                ? static_cast<int64_t>(std::min<zip_uint64_t>(st.size, static_cast<zip_uint64_t>(kMaxZipEntrySize)))
                : 0;
        entry.is_dir = entry.name.endsWith(QLatin1Char('/'));
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(as_zip(archive_), static_cast<zip_uint64_t>(i), 0, &system, &attributes)
                == 0
            && system == ZIP_OPSYS_UNIX)
            entry.is_symlink = !entry.is_dir && ((attributes >> 16) & 0170000) == 0120000;
        result.push_back(entry);
    }
    return result;
}

int64_t ZipReader::total_uncompressed_size() const
{
    int64_t total = 0;
    for (const ZipEntry& entry : entries()) {
        if (entry.size > std::numeric_limits<int64_t>::max() - total)
            return std::numeric_limits<int64_t>::max();
        total += entry.size;
    }
    return total;
}

ZipReader::ReadStatus ZipReader::read_entry(const ZipEntry& entry, const std::function<bool(const char*, size_t)>& sink,
                                            const std::function<bool()>& should_stop)
{
    error_.clear();
    if (!archive_) {
        error_ = QStringLiteral("archive not open");
        return ReadStatus::DataError;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(as_zip(archive_), static_cast<zip_uint64_t>(entry.index), 0, &st) != 0) {
        error_ =
            QStringLiteral("cannot read %1: %2").arg(entry.name, QString::fromUtf8(zip_strerror(as_zip(archive_))));
        return ReadStatus::DataError;
    }
    // Deflated entries are inflated here from large pieces of the raw stream:
    // libzip feeds zlib a few kilobytes at a time, which costs a fifth of the speed.
    const bool raw_deflate = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_DEFLATE
                             && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method == ZIP_EM_NONE
                             && (st.valid & ZIP_STAT_CRC) && (st.valid & ZIP_STAT_SIZE);

    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> source(
        zip_fopen_index(as_zip(archive_), static_cast<zip_uint64_t>(entry.index), raw_deflate ? ZIP_FL_COMPRESSED : 0),
        &zip_fclose);
    if (!source) {
        error_ =
            QStringLiteral("cannot read %1: %2").arg(entry.name, QString::fromUtf8(zip_strerror(as_zip(archive_))));
        return ReadStatus::DataError;
    }
    const auto damaged = [&](const QString& why) {
        error_ = why;
        return ReadStatus::DataError;
    };
    const auto read_failed = [&] {
        return damaged(
            QStringLiteral("cannot read %1: %2").arg(entry.name, QString::fromUtf8(zip_file_strerror(source.get()))));
    };
    const auto stopped = [&] {
        error_ = QStringLiteral("stopped");
        return ReadStatus::Stopped;
    };
    const auto write_failed = [&] {
        error_ = QStringLiteral("cannot write %1").arg(entry.name);
        return ReadStatus::WriteError;
    };

    if (raw_deflate) {
        z_stream z{};
        if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
            return damaged(QStringLiteral("cannot inflate %1").arg(entry.name));
        const std::unique_ptr<z_stream, int (*)(z_stream*)> inflater(&z, &inflateEnd);
        std::vector<char> input(kInflateInputSize);
        std::vector<char> output(kCopyBufferSize);
        uLong crc = crc32(0L, Z_NULL, 0);
        zip_uint64_t produced = 0;
        int status = Z_OK;
        while (status != Z_STREAM_END) {
            if (should_stop && should_stop())
                return stopped();
            const zip_int64_t n = zip_fread(source.get(), input.data(), input.size());
            if (n < 0)
                return read_failed();
            if (n == 0)
                break;
            z.next_in = reinterpret_cast<Bytef*>(input.data());
            z.avail_in = static_cast<uInt>(n);
            // Inflate until this input is used up and no output is pending.
            do {
                z.next_out = reinterpret_cast<Bytef*>(output.data());
                z.avail_out = static_cast<uInt>(output.size());
                status = inflate(&z, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
                    return damaged(QStringLiteral("cannot inflate %1: damaged data").arg(entry.name));
                const auto got = static_cast<size_t>(output.size() - z.avail_out);
                crc = crc32(crc, reinterpret_cast<const Bytef*>(output.data()), static_cast<uInt>(got));
                produced += got;
                if (produced > st.size)
                    return damaged(QStringLiteral("cannot read %1: more data than its size").arg(entry.name));
                if (got > 0 && !sink(output.data(), got))
                    return write_failed();
            } while (status != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
        }
        if (status != Z_STREAM_END || produced != st.size || crc != st.crc)
            return damaged(QStringLiteral("cannot read %1: damaged data (CRC or size mismatch)").arg(entry.name));
    } else {
        std::vector<char> buffer(kCopyBufferSize);
        for (;;) {
            if (should_stop && should_stop())
                return stopped();
            const zip_int64_t n = zip_fread(source.get(), buffer.data(), buffer.size());
            if (n < 0)
                return read_failed();
            if (n == 0)
                break;
            if (!sink(buffer.data(), static_cast<size_t>(n)))
                return write_failed();
        }
    }
    return ReadStatus::Ok;
}

bool repair_zip_file(const QString& path)
{
    static const QByteArray signature("PK\x05\x06", 4);
    constexpr qint64 kBlock = qint64{1024} * 1024;

    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
        log_line(QStringLiteral("Still an issue with zipfile"));
        return false;
    }
    // Scan from the end, block by block, keeping an overlap of three bytes so a
    // signature across two blocks is still seen.
    const qint64 size = file.size();
    qint64 found = -1;
    qint64 end = size;
    while (end > 0 && found < 0) {
        const qint64 start = std::max<qint64>(0, end - kBlock);
        const qint64 read_end = std::min<qint64>(size, end + signature.size() - 1);
        if (!file.seek(start))
            break;
        const QByteArray block = file.read(read_end - start);
        if (block.size() != read_end - start)
            break;
        const int at = block.lastIndexOf(signature);
        if (at >= 0)
            found = start + at;
        end = start;
    }
    if (found <= 0) {
        log_line(QStringLiteral("Still an issue with zipfile"));
        return false;
    }
    const qint64 cut = found + 22;
    log_line(QStringLiteral("Trancating file at location %1.").arg(cut));
    if (!file.resize(cut) || !file.seek(cut) || file.write(QByteArray(2, '\0')) != 2) {
        log(QStringLiteral("Cannot repair"), path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace hrd
