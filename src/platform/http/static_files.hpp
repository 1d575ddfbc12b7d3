#pragma once
// Answers for files of the static folder: validators (ETag, Last-Modified) with 304
// for a request that already holds the file, Cache-Control, and gzip for text
// files when the client accepts it. Compressed bytes are kept per file and
// modification, so a file is compressed once, not per request.
#include "platform/http/http.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pos::http {

class StaticFiles {
 public:
  // `file` has been checked to lie inside the folder; nullopt when it cannot be read.
  std::optional<Response> answer(const Request& req, const std::filesystem::path& file, const std::string& content_type);

 private:
  struct Packed {
    long long mtime_ns = 0;
    long long size = 0;
    std::shared_ptr<const std::string> gz;  // empty when gzip does not make it smaller
  };
  // The compressed bytes kept for this version of the file (null: gzip does not
  // make it smaller), or nullopt when none are kept.
  std::optional<std::shared_ptr<const std::string>> cached(const std::string& key, long long mtime_ns, long long size);
  std::shared_ptr<const std::string> pack(const std::string& key, long long mtime_ns, long long size,
                                          const std::string& bytes);

  std::mutex mutex_;
  std::unordered_map<std::string, Packed> cache_;
  std::size_t cached_bytes_ = 0;
};

// True when an Accept-Encoding header value takes gzip.
bool accepts_gzip(std::string_view accept_encoding);
std::string gzip(std::string_view bytes);

}  // namespace pos::http
