#pragma once
// The little of the zip container that this folder needs itself: the sizes an
// archive declares (checked before an upload reaches the XLSX parser), one
// entry's content, and a copy of an archive with some entries replaced (used
// to finish what the workbook library cannot write, and to mark what the
// parser would misread). Internal to the folder.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pos::xlsx::zip {

// The bytes are no zip archive this code understands.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Entry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // 0 stored, 8 deflated
  std::uint16_t mod_time = 0;
  std::uint16_t mod_date = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t external_attributes = 0;
  std::uint32_t local_header_offset = 0;
};

// The central directory that the end record closing the archive points to.
std::vector<Entry> read_directory(std::string_view archive);

// The largest total of uncompressed sizes declared by any central directory
// that an end record in the archive's tail points to. A reader may pick any of
// them, so a limit has to hold for each.
std::uint64_t largest_declared_size(std::string_view archive);

// Every central directory that an end record in the archive's tail points to,
// the closest to the end first: what a reader may take for the archive.
std::vector<std::vector<Entry>> every_directory(std::string_view archive);

// The entry's content, checked against its declared size and CRC.
std::string inflate(std::string_view archive, const Entry& entry);

// A copy of the archive in which each named entry holds the given content (an
// entry the archive lacks is added at its end); the other entries are copied
// as they are compressed.
std::string replace_entries(std::string_view archive, const std::map<std::string, std::string>& contents);

// The named entry's text before the first `marker` (all of it without a
// marker) is given to `edit`, which changes it in place and says whether it
// did. Then a copy of the archive with the changed text, the rest of the entry
// passed through in pieces so that a long entry is never held unpacked (a
// sheet's column widths come before its rows); nullopt when nothing changed,
// in which case only the head was unpacked. Throws FormatError without such an entry.
std::optional<std::string> replace_head(std::string_view archive, const std::string& name, std::string_view marker,
                                        const std::function<bool(std::string&)>& edit);

}  // namespace pos::xlsx::zip
