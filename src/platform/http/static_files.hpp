#pragma once
// Answers for files of the static folder: validators (ETag, Last-Modified) with 304
// for a request that already holds the file, Cache-Control, and gzip for text
// files when the client accepts it. A file is read (and compressed) once per
// version, its size and modification time, and its bytes are shared by every answer
// that sends them (`Response::shared_body`): however many readers are taking the
// stylesheet at once, the server holds it once.
#include "platform/http/http.hpp"

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pos::http {

class StaticFiles {
 public:
  // The files kept together stay within `max_bytes` (plain and compressed counted),
  // the least recently asked for letting go first; one larger than a quarter of it is
  // not kept. The folder as shipped holds far less.
  static constexpr std::size_t kDefaultMaxBytes = 64 * 1024 * 1024;
  explicit StaticFiles(std::size_t max_bytes = kDefaultMaxBytes) : max_bytes_(max_bytes) {}

  // `file` has been checked to lie inside the folder; nullopt when it cannot be read.
  std::optional<Response> answer(const Request& req, const std::filesystem::path& file, const std::string& content_type);

  // One version of a file as it was read. An answer holds its bytes through a pointer
  // that shares the whole version, so the version is found while any answer sends it.
  struct Version {
    long long mtime_ns = 0;
    std::time_t mtime_s = 0;
    long long size = 0;
    std::string plain;
    std::string gz;  // empty when gzip does not make it smaller, or is not tried
    std::size_t bytes() const { return plain.size() + gz.size(); }
  };
  // The bytes of `file` as they are now (read at most once per version), or null when
  // it cannot be read. `compress`: keep its gzip too.
  std::shared_ptr<const Version> version(const std::filesystem::path& file, bool compress);
  // What the kept files hold, for tests.
  std::size_t kept_bytes() const;

 private:
  struct Slot {
    std::shared_ptr<const Version> kept;  // null once let go for room
    // Still found while any answer holds it, kept or not, so it is never read twice.
    std::weak_ptr<const Version> seen;
    unsigned long long last_use = 0;
  };
  std::shared_ptr<const Version> find(const std::string& key, long long mtime_ns, long long size);
  void keep(const std::string& key, const std::shared_ptr<const Version>& v);
  // Lets the least recently asked files go until the kept ones fit (never `asked`);
  // under `mutex_`.
  void make_room(const std::string& asked);

  const std::size_t max_bytes_;
  mutable std::mutex mutex_;  // the slots
  std::mutex reading_;        // one file read at a time: a burst of first requests reads it once
  std::unordered_map<std::string, Slot> slots_;
  std::size_t kept_bytes_ = 0;
  unsigned long long uses_ = 0;
};

// True when an Accept-Encoding header value takes gzip.
bool accepts_gzip(std::string_view accept_encoding);
std::string gzip(std::string_view bytes);

}  // namespace pos::http
