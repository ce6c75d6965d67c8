#include "report_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace ch {
namespace {

constexpr int kBlock = 512;

// value as a NUL-terminated octal number filling the field.
void octal(char* field, int width, uint64_t value) {
    const QByteArray digits =
        QByteArray::number(static_cast<qulonglong>(value), 8).rightJustified(width - 1, '0');
    std::memcpy(field, digits.constData(), static_cast<size_t>(width - 1));
    field[width - 1] = '\0';
}

QByteArray header(const QByteArray& name, int64_t size, int64_t mtime) {
    std::array<char, kBlock> block{};
    char* h = block.data();
    std::memcpy(h, name.constData(), static_cast<size_t>(std::min<int>(name.size(), 99)));
    octal(h + 100, 8, 0644); // mode
    octal(h + 108, 8, 0);    // uid
    octal(h + 116, 8, 0);    // gid
    octal(h + 124, 12, static_cast<uint64_t>(size));
    octal(h + 136, 12, static_cast<uint64_t>(std::max<int64_t>(0, mtime)));
    std::memset(h + 148, ' ', 8);     // the checksum counts as spaces
    h[156] = '0';                     // a regular file
    std::memcpy(h + 257, "ustar", 6); // magic with its NUL
    std::memcpy(h + 263, "00", 2);    // version
    unsigned sum = 0;
    for (int i = 0; i < kBlock; ++i)
        sum += static_cast<unsigned char>(h[i]);
    octal(h + 148, 7, sum);
    h[155] = ' ';
    return QByteArray(block.data(), kBlock);
}

} // namespace

QByteArray withoutSecrets(QByteArray bytes, const QList<QByteArray>& secrets) {
    for (const QByteArray& secret : secrets)
        if (!secret.isEmpty())
            bytes.replace(secret, QByteArrayLiteral("[removed]"));
    return bytes;
}

QByteArray tarArchive(const std::vector<ReportEntry>& entries, int64_t mtimeSeconds) {
    QByteArray archive;
    for (const ReportEntry& entry : entries) {
        archive += header(entry.name.toUtf8().left(99), entry.bytes.size(), mtimeSeconds);
        archive += entry.bytes;
        const int rest = static_cast<int>(entry.bytes.size() % kBlock);
        if (rest != 0)
            archive += QByteArray(kBlock - rest, '\0');
    }
    archive += QByteArray(2 * kBlock, '\0'); // the end of the archive
    return archive;
}

QByteArray gzipped(const QByteArray& bytes) {
    z_stream stream{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    QByteArray out(static_cast<int>(deflateBound(&stream, static_cast<uLong>(bytes.size()))) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const auto written = static_cast<int>(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        return {};
    out.truncate(written);
    return out;
}

} // namespace ch
