/*
 * Reads and rewrites ZIP archives in memory, with zlib doing raw deflate. Reading starts from end
 * records found by scanning the tail backwards: read_directory takes the first one whose comment
 * ends exactly at the archive's end and whose directory parses, while every_directory keeps every
 * directory that parses so largest_declared_size can take the biggest total. inflate unpacks one
 * entry and checks its size and CRC. replace_entries and replace_head both finish in rebuild,
 * which writes a new archive: given entries get new deflated bytes, other entries are copied still
 * compressed, and names the archive lacks are appended. replace_head streams one deflated entry so
 * a callback edits only the text before a marker.
 */
#include "platform/xlsx/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

namespace pos::xlsx::zip {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kDirectorySignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
// Fixed parts of a local header, a directory entry and an end record; names, extras and comments
// follow each of them.
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kDirectoryEntrySize = 46;
constexpr std::size_t kEndSize = 22;
// A comment's length field is 16 bits, so an end record starts at most this far before the last
// possible position.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
// An honest archive has one end record; a few are tolerated inside a comment.
constexpr std::size_t kMaxEndRecords = 4;
// General-purpose flag bit 3: sizes and CRC follow the data instead of sitting in the local
// header.
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;

// Little-endian read; callers keep at+1 (at+3 for u32) inside the view.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// position is the offset of the signature; the other fields are read from offsets 10, 12, 16 and
// 20 after it.
struct EndRecord {
  std::size_t position = 0;
  std::uint16_t entry_count = 0;
  std::uint32_t directory_size = 0;
  std::uint32_t directory_offset = 0;
  std::uint16_t comment_size = 0;
};

// End records in the tail, the one closest to the end first.
std::vector<EndRecord> end_records(std::string_view archive) {
  std::vector<EndRecord> found;
  if (archive.size() < kEndSize) return found;
  const std::size_t last = archive.size() - kEndSize;
  // For a 100-byte archive, last is 78 and first is 0; for a 200000-byte one, last is 199978 and
  // first 134443.
  const std::size_t first = last > kMaxCommentSize ? last - kMaxCommentSize : 0;
  // Counts down from last to first inclusive; testing p-- > first avoids an unsigned wrap when
  // first is 0.
  for (std::size_t p = last + 1; p-- > first;) {
    // The signature can also occur inside data or a comment, so every match is kept and the
    // callers decide which to trust.
    if (u32(archive, p) != kEndSignature) continue;
    EndRecord r;
    r.position = p;
    r.entry_count = u16(archive, p + 10);
    r.directory_size = u32(archive, p + 12);
    r.directory_offset = u32(archive, p + 16);
    r.comment_size = u16(archive, p + 20);
    // All-ones values mean the real figures live in ZIP64 records, which this code does not read.
    if (r.entry_count == 0xFFFF || r.directory_size == 0xFFFFFFFF || r.directory_offset == 0xFFFFFFFF)
      throw FormatError("ZIP64 archives are not supported");
    found.push_back(r);
  }
  return found;
}

// The entries of the directory an end record points to; nullopt when it points
// to no directory.
std::optional<std::vector<Entry>> parse_directory(std::string_view archive, const EndRecord& end) {
  std::vector<Entry> entries;
  entries.reserve(end.entry_count);
  std::size_t p = end.directory_offset;
  for (std::size_t i = 0; i < end.entry_count; ++i) {
    // Each entry's fixed part must end before the end record; p > end.position also catches a
    // directory offset past it.
    if (p > end.position || end.position - p < kDirectoryEntrySize) return std::nullopt;
    if (u32(archive, p) != kDirectorySignature) return std::nullopt;
    const std::size_t name_size = u16(archive, p + 28);
    // The variable part is the name, extra and comment lengths together.
    const std::size_t variable = name_size + u16(archive, p + 30) + u16(archive, p + 32);
    // Cannot underflow: the check above already ensured at least kDirectoryEntrySize bytes remain.
    if (end.position - p - kDirectoryEntrySize < variable) return std::nullopt;
    Entry e;
    e.flags = u16(archive, p + 8);
    e.method = u16(archive, p + 10);
    e.mod_time = u16(archive, p + 12);
    e.mod_date = u16(archive, p + 14);
    e.crc32 = u32(archive, p + 16);
    e.compressed_size = u32(archive, p + 20);
    e.uncompressed_size = u32(archive, p + 24);
    e.external_attributes = u32(archive, p + 38);
    e.local_header_offset = u32(archive, p + 42);
    e.name.assign(archive.substr(p + kDirectoryEntrySize, name_size));
    entries.push_back(std::move(e));
    // Steps over the fixed part, name, extra and comment to the next entry.
    p += kDirectoryEntrySize + variable;
  }
  return entries;
}

// Where an entry's compressed bytes start and end inside the archive.
std::string_view compressed_data(std::string_view archive, const Entry& e) {
  const std::size_t p = e.local_header_offset;
  if (p > archive.size() || archive.size() - p < kLocalHeaderSize || u32(archive, p) != kLocalHeaderSignature)
    throw FormatError("broken local header of " + e.name);
  // The local header carries its own name and extra lengths, which may differ from the
  // directory's, so the data start is taken from it.
  const std::size_t start = p + kLocalHeaderSize + u16(archive, p + 26) + u16(archive, p + 28);
  // The length comes from the directory entry, not from the local header.
  if (start > archive.size() || archive.size() - start < e.compressed_size)
    throw FormatError("truncated entry " + e.name);
  return archive.substr(start, e.compressed_size);
}

std::uint32_t crc_of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes 32-bit lengths; feed it in pieces.
  while (!data.empty()) {
    // Pieces of 2^30 bytes fit uInt; 3 GiB of data is fed as three pieces.
    const auto n = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::string deflate_raw(std::string_view data) {
  // Negative window bits give a raw deflate stream with no zlib header, as ZIP stores it.
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw FormatError("deflateInit2 failed");
  // deflateBound sizes the buffer so a single Z_FINISH call can finish the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  const std::size_t written = z.total_out;
  deflateEnd(&z);
  // rc is tested after deflateEnd so the stream is freed either way.
  if (rc != Z_STREAM_END) throw FormatError("deflate failed");
  out.resize(written);
  return out;
}

}  // namespace

std::vector<Entry> read_directory(std::string_view archive) {
  for (const EndRecord& end : end_records(archive)) {
    // The record plus its comment must end exactly at the archive's end; with a 10-byte comment in
    // a 1000-byte archive only a record at 968 qualifies.
    if (end.position + kEndSize + end.comment_size != archive.size()) continue;
    if (auto entries = parse_directory(archive, end)) return std::move(*entries);
  }
  throw FormatError("no zip central directory");
}

// Keeps every directory that parses, whether or not its comment reaches the end, so callers see
// what any reader might pick.
std::vector<std::vector<Entry>> every_directory(std::string_view archive) {
  const std::vector<EndRecord> ends = end_records(archive);
  if (ends.empty()) throw FormatError("no zip end record");
  // More than kMaxEndRecords candidates is refused outright rather than parsing each one.
  if (ends.size() > kMaxEndRecords) throw FormatError("too many zip end records");
  std::vector<std::vector<Entry>> directories;
  for (const EndRecord& end : ends)
    if (auto entries = parse_directory(archive, end)) directories.push_back(std::move(*entries));
  if (directories.empty()) throw FormatError("no zip central directory");
  return directories;
}

// Sums each directory's declared unpacked sizes and returns the largest sum, e.g. directories
// totalling 5 MB and 900 MB give 900 MB.
std::uint64_t largest_declared_size(std::string_view archive) {
  std::uint64_t largest = 0;
  for (const std::vector<Entry>& entries : every_directory(archive)) {
    std::uint64_t total = 0;
    for (const Entry& e : entries) total += e.uncompressed_size;
    largest = std::max(largest, total);
  }
  return largest;
}

std::string inflate(std::string_view archive, const Entry& entry) {
  const std::string_view packed = compressed_data(archive, entry);
  std::string out;
  // Method 0 is stored: the bytes are taken as they are.
  if (entry.method == 0) {
    out.assign(packed);
  } else if (entry.method == 8) {
    // The output is sized to the declared size and filled in one Z_FINISH call; more data than
    // declared cannot fit, so inflate does not return Z_STREAM_END.
    out.assign(entry.uncompressed_size, '\0');
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw FormatError("inflateInit2 failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = ::inflate(&z, Z_FINISH);
    const std::size_t produced = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != out.size()) throw FormatError("damaged entry " + entry.name);
  } else {
    throw FormatError("unsupported compression method in " + entry.name);
  }
  // Applies to both methods: the result must match the directory's size and CRC.
  if (out.size() != entry.uncompressed_size || crc_of(out) != entry.crc32)
    throw FormatError("damaged entry " + entry.name);
  return out;
}

namespace {

// An entry's new content, deflated.
struct Packed {
  // data is the deflated bytes; crc32 and size describe the content before deflating.
  std::string data;
  std::uint32_t crc32 = 0;
  std::uint32_t size = 0;
};

// A copy of the archive with the given entries' content (added at the end where
// the archive lacks them); the others are copied as they are compressed.
std::string rebuild(std::string_view archive, const std::map<std::string, Packed>& contents) {
  std::vector<Entry> entries = read_directory(archive);
  std::map<std::string, Packed> pending(contents);
  // What remains in pending are names the archive lacks; they are appended in name order after the
  // existing entries.
  for (const Entry& e : entries) pending.erase(e.name);
  for (const auto& [name, content] : pending) {
    Entry added;
    added.name = name;
    added.method = 8;
    added.mod_date = 0x21;  // 1980-01-01, as the workbook library dates its entries
    entries.push_back(std::move(added));
  }

  std::string out;
  out.reserve(archive.size());
  std::string directory;
  // Each entry is copied so the size and offset changes below do not touch entries.
  for (Entry e : entries) {
    std::string_view data;
    if (auto it = contents.find(e.name); it != contents.end()) {
      data = it->second.data;
      e.method = 8;
      e.crc32 = it->second.crc32;
      e.uncompressed_size = it->second.size;
    } else {
      data = compressed_data(archive, e);
    }
    // Sizes go into the local header, so no data descriptor follows the data.
    e.flags &= static_cast<std::uint16_t>(~kDataDescriptorFlag);
    e.compressed_size = static_cast<std::uint32_t>(data.size());
    // Offsets are recomputed because replaced entries change the length of everything before later
    // ones.
    e.local_header_offset = static_cast<std::uint32_t>(out.size());
    // Keeps the offset and the data length that follow within 32-bit fields.
    if (out.size() + data.size() > 0xFFFFFFF0u) throw FormatError("archive too large");

    put32(out, kLocalHeaderSignature);
    // Version 20 is needed to extract; the extra field length is written as 0, so extras are
    // dropped.
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, e.mod_time);
    put16(out, e.mod_date);
    put32(out, e.crc32);
    put32(out, e.compressed_size);
    put32(out, e.uncompressed_size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += data;

    put32(directory, kDirectorySignature);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, e.flags);
    put16(directory, e.method);
    put16(directory, e.mod_time);
    put16(directory, e.mod_date);
    put32(directory, e.crc32);
    put32(directory, e.compressed_size);
    put32(directory, e.uncompressed_size);
    put16(directory, static_cast<std::uint16_t>(e.name.size()));
    put16(directory, 0);  // extra
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, e.external_attributes);
    put32(directory, e.local_header_offset);
    directory += e.name;
  }
  // The directory follows all entry data; its offset is where the data ended.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, kEndSignature);
  // Disk numbers are 0, for a single-part archive.
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  // No comment, so read_directory finds this record at the exact end.
  put16(out, 0);
  return out;
}

}  // namespace

// Each content is deflated whole in memory, along with its CRC and length.
std::string replace_entries(std::string_view archive, const std::map<std::string, std::string>& contents) {
  std::map<std::string, Packed> packed;
  for (const auto& [name, content] : contents)
    packed.emplace(name, Packed{deflate_raw(content), crc_of(content), static_cast<std::uint32_t>(content.size())});
  return rebuild(archive, packed);
}

std::optional<std::string> replace_head(std::string_view archive, const std::string& name, std::string_view marker,
                                        const std::function<bool(std::string&)>& edit) {
  const Entry* entry = nullptr;
  const std::vector<Entry> entries = read_directory(archive);
  // Should a name occur twice, the last match is used.
  for (const Entry& e : entries)
    if (e.name == name) entry = &e;
  if (!entry) throw FormatError("no entry " + name);
  // An entry not deflated is unpacked whole and edited; false from edit means no change and gives
  // nullopt.
  if (entry->method != 8) {
    std::string content = inflate(archive, *entry);
    if (!edit(content)) return std::nullopt;
    return replace_entries(archive, {{name, content}});
  }
  const std::string_view packed_in = compressed_data(archive, *entry);

  struct Streams {
    z_stream in{};
    z_stream out{};
    bool in_open = false, out_open = false;
    // Frees whichever zlib streams were opened even when a FormatError is thrown midway.
    ~Streams() {
      if (in_open) inflateEnd(&in);
      if (out_open) deflateEnd(&out);
    }
  } z;
  if (inflateInit2(&z.in, -MAX_WBITS) != Z_OK) throw FormatError("inflateInit2 failed");
  z.in_open = true;
  if (deflateInit2(&z.out, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw FormatError("deflateInit2 failed");
  z.out_open = true;
  z.in.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed_in.data()));
  z.in.avail_in = static_cast<uInt>(packed_in.size());

  constexpr std::size_t kPiece = 256 * 1024;
  std::string piece(kPiece, '\0');
  bool ended = false;
  uLong unpacked_crc = crc32(0L, Z_NULL, 0);
  // The next piece of the unpacked entry, checked as inflate() checks; empty at its end.
  auto next_piece = [&]() -> std::string_view {
    if (ended) return {};
    z.in.next_out = reinterpret_cast<Bytef*>(piece.data());
    z.in.avail_out = static_cast<uInt>(piece.size());
    const int rc = ::inflate(&z.in, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) ended = true;
    else if (rc != Z_OK) throw FormatError("damaged entry " + name);
    const std::size_t n = piece.size() - z.in.avail_out;
    // No output without reaching the end means the input stopped early.
    if (n == 0 && !ended) throw FormatError("damaged entry " + name);
    unpacked_crc = crc32(unpacked_crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
    return std::string_view(piece.data(), n);
  };

  Packed packed;
  packed.data.reserve(packed_in.size() + 1024);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t size = 0;
  // Feeds one piece to the deflater and keeps the CRC and length of the new content.
  auto pack = [&](std::string_view data, int flush) {
    if (!data.empty()) crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    size += data.size();
    z.out.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.out.avail_in = static_cast<uInt>(data.size());
    char buffer[64 * 1024];
    int rc = Z_OK;
    do {
      z.out.next_out = reinterpret_cast<Bytef*>(buffer);
      z.out.avail_out = sizeof buffer;
      rc = deflate(&z.out, flush);
      if (rc == Z_STREAM_ERROR) throw FormatError("deflate failed");
      packed.data.append(buffer, sizeof buffer - z.out.avail_out);
    } while (z.out.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  };

  // The head: everything before the marker (or the whole entry without one).
  std::string head;
  std::size_t at = std::string::npos;
  while (at == std::string::npos && !ended) {
    // The search restarts marker.size() bytes before the old end, so a marker split across pieces
    // is still found: with a 10-byte marker and a 300-byte head it starts at 290.
    const std::size_t from = head.size() > marker.size() ? head.size() - marker.size() : 0;
    head += next_piece();
    at = head.find(marker, from);
  }
  // rest holds the marker and anything after it already read, packed unchanged after the edited
  // head.
  const std::string rest = at == std::string::npos ? std::string() : head.substr(at);
  if (at != std::string::npos) head.resize(at);
  if (!edit(head)) return std::nullopt;
  pack(head, Z_NO_FLUSH);
  pack(rest, Z_NO_FLUSH);
  // Remaining pieces pass straight from inflater to deflater, so only the head is held whole.
  for (std::string_view data = next_piece(); !data.empty(); data = next_piece()) pack(data, Z_NO_FLUSH);
  pack({}, Z_FINISH);
  // The original entry is checked once fully read, as inflate would check it.
  if (z.in.total_out != entry->uncompressed_size || unpacked_crc != entry->crc32)
    throw FormatError("damaged entry " + name);
  packed.crc32 = static_cast<std::uint32_t>(crc);
  if (size > 0xFFFFFFF0u) throw FormatError("entry too large");
  packed.size = static_cast<std::uint32_t>(size);
  return rebuild(archive, {{name, std::move(packed)}});
}

}  // namespace pos::xlsx::zip
