#include "platform/http/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>

#include <cctype>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace pos::http {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool compressible(const std::string& content_type) {
  return content_type.rfind("text/", 0) == 0 || content_type.rfind("image/svg+xml", 0) == 0 ||
         content_type.rfind("application/json", 0) == 0;
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// Does an If-None-Match value name one of `tags`? Weak comparison, as the header asks.
bool none_match_hits(const std::string& header, const std::string& tag, const std::string& gz_tag) {
  std::stringstream items(header);
  std::string item;
  while (std::getline(items, item, ',')) {
    std::string t = trim(item);
    if (t == "*") return true;
    if (t.rfind("W/", 0) == 0) t = t.substr(2);
    if (t == tag || t == gz_tag) return true;
  }
  return false;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  std::stringstream items{std::string(accept_encoding)};
  std::string item;
  std::optional<bool> gzip_named, star;
  while (std::getline(items, item, ',')) {
    auto semi = item.find(';');
    std::string name = lower(trim(std::string_view(item).substr(0, semi)));
    bool allowed = true;
    if (semi != std::string::npos) {
      std::string param = lower(trim(std::string_view(item).substr(semi + 1)));
      if (param.rfind("q=", 0) == 0) {
        try {
          allowed = std::stod(param.substr(2)) > 0;
        } catch (const std::exception&) {
          allowed = false;
        }
      }
    }
    if (name == "gzip" || name == "x-gzip") gzip_named = allowed;
    if (name == "*") star = allowed;
  }
  if (gzip_named) return *gzip_named;
  return star.value_or(false);
}

std::string gzip(std::string_view bytes) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&zs, bytes.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  out.shrink_to_fit();  // the bound reserved is about the input's length: kept, it would be held twice
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

namespace {

long long mtime_ns_of(const struct stat& st) {
  return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && mtime_ns_of(a) == mtime_ns_of(b);
}

// The file's bytes and the version they are, or nullopt when it cannot be read.
// `steady`: the file did not change while it was read (a logo being written may).
std::optional<std::pair<std::string, struct stat>> read_whole(const std::filesystem::path& file, bool& steady) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::pair<std::string, struct stat>> out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat before{}, after{};
    if (::fstat(fd, &before) != 0) break;
    // Its length as it was when the reading began: a file that grows or shrinks
    // meanwhile shows it in the second look, and is read again.
    std::string bytes(static_cast<std::size_t>(before.st_size), '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (failed || ::fstat(fd, &after) != 0) break;
    bytes.resize(got);
    steady = got == static_cast<std::size_t>(before.st_size) && same_version(before, after);
    out.emplace(std::move(bytes), after);
    if (steady) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

std::shared_ptr<const StaticFiles::Version> StaticFiles::find(const std::string& key, long long mtime_ns,
                                                              long long size) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(key);
  if (it == slots_.end()) return nullptr;
  Slot& slot = it->second;
  auto v = slot.kept ? slot.kept : slot.seen.lock();
  if (!v || v->mtime_ns != mtime_ns || v->size != size) return nullptr;
  slot.last_use = ++uses_;
  if (!slot.kept && v->bytes() <= max_bytes_ / 4) {
    // Let go for room while answers still held it: kept again, not read again.
    slot.kept = v;
    kept_bytes_ += v->bytes();
    make_room(key);
  }
  return v;
}

void StaticFiles::keep(const std::string& key, const std::shared_ptr<const Version>& v) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[key];
  if (slot.kept) kept_bytes_ -= slot.kept->bytes();
  slot.kept = nullptr;
  slot.seen = v;
  slot.last_use = ++uses_;
  if (v->bytes() <= max_bytes_ / 4) {
    slot.kept = v;
    kept_bytes_ += v->bytes();
  }
  make_room(key);
}

void StaticFiles::make_room(const std::string& asked) {
  while (kept_bytes_ > max_bytes_) {
    Slot* oldest = nullptr;
    for (auto& [key, slot] : slots_)
      if (slot.kept && key != asked && (!oldest || slot.last_use < oldest->last_use)) oldest = &slot;
    if (!oldest) break;
    kept_bytes_ -= oldest->kept->bytes();
    oldest->kept = nullptr;
  }
  // A slot holds nothing once no answer holds its bytes: only files read since,
  // within the bound or being sent, have one.
  std::erase_if(slots_, [](const auto& item) { return !item.second.kept && item.second.seen.expired(); });
}

std::size_t StaticFiles::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

std::shared_ptr<const StaticFiles::Version> StaticFiles::version(const std::filesystem::path& file, bool compress) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return nullptr;
  const std::string key = file.string();
  if (auto v = find(key, mtime_ns_of(st), static_cast<long long>(st.st_size))) return v;
  // The first requests of a new version wait for one read instead of each reading.
  std::lock_guard reading(reading_);
  if (::stat(file.c_str(), &st) != 0) return nullptr;
  if (auto v = find(key, mtime_ns_of(st), static_cast<long long>(st.st_size))) return v;
  bool steady = false;
  auto read = read_whole(file, steady);
  if (!read) return nullptr;
  auto& [bytes, at] = *read;
  auto v = std::make_shared<Version>();
  v->mtime_ns = mtime_ns_of(at);
  v->mtime_s = at.st_mtim.tv_sec;
  v->size = static_cast<long long>(bytes.size());
  v->plain = std::move(bytes);
  if (compress) {
    std::string z = gzip(v->plain);
    if (z.size() < v->plain.size()) v->gz = std::move(z);
  }
  std::shared_ptr<const Version> done = std::move(v);
  // A file changing as it was read is sent as read, and read again next time.
  if (steady) keep(key, done);
  return done;
}

std::optional<Response> StaticFiles::answer(const Request& req, const std::filesystem::path& file,
                                            const std::string& content_type) {
  const bool may_compress = compressible(content_type);
  const auto v = version(file, may_compress);
  if (!v) return std::nullopt;

  std::ostringstream id;
  id << std::hex << v->size << '-' << v->mtime_ns;
  const std::string tag = "\"" + id.str() + "\"";
  const std::string gz_tag = "\"" + id.str() + "-gz\"";

  Response r;
  r.headers.set("Cache-Control", "no-cache");  // kept, but asked again each time: a 304 when unchanged
  r.headers.set("Last-Modified", http_date(v->mtime_s));
  if (may_compress) r.headers.set("Vary", "Accept-Encoding");

  const bool gzip_ok = may_compress && accepts_gzip(req.headers.get("Accept-Encoding").value_or(""));
  bool fresh = false;
  if (auto inm = req.headers.get("If-None-Match")) {
    fresh = none_match_hits(*inm, tag, gz_tag);
  } else if (auto ims = req.headers.get("If-Modified-Since")) {
    auto when = parse_http_date(*ims);
    fresh = when && v->mtime_s <= *when;
  }
  const bool gzipped = gzip_ok && !v->gz.empty();
  const std::string& bytes = gzipped ? v->gz : v->plain;
  if (fresh) {
    // A 304 carries no bytes, but the length its 200 would have.
    r.status = 304;
    r.content_type.clear();
    r.headers.set("ETag", gzip_ok ? gz_tag : tag);
    r.bodyless_length = bytes.size();
    return r;
  }
  r.content_type = content_type;
  if (gzipped) r.headers.set("Content-Encoding", "gzip");
  r.headers.set("ETag", gzipped ? gz_tag : tag);
  r.shared_body = std::shared_ptr<const std::string>(v, &bytes);
  return r;
}

}  // namespace pos::http
