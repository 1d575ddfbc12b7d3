#include "platform/http/static_files.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pos::http {

namespace {

// Every cached file together stays under this; the folder holds far less.
constexpr std::size_t kMaxCachedBytes = 64 * 1024 * 1024;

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
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::optional<std::shared_ptr<const std::string>> StaticFiles::cached(const std::string& key, long long mtime_ns,
                                                                     long long size) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end() || it->second.mtime_ns != mtime_ns || it->second.size != size) return std::nullopt;
  return it->second.gz;
}

std::shared_ptr<const std::string> StaticFiles::pack(const std::string& key, long long mtime_ns, long long size,
                                                     const std::string& bytes) {
  std::string z = gzip(bytes);
  std::shared_ptr<const std::string> gz;
  if (z.size() < bytes.size()) gz = std::make_shared<const std::string>(std::move(z));
  std::lock_guard lock(mutex_);
  auto& slot = cache_[key];
  if (slot.gz) cached_bytes_ -= slot.gz->size();
  slot = Packed{mtime_ns, size, gz};
  if (gz) cached_bytes_ += gz->size();
  if (cached_bytes_ > kMaxCachedBytes) {  // far above the folder as shipped; bounded all the same
    cache_.clear();
    cached_bytes_ = 0;
  }
  return gz;
}

std::optional<Response> StaticFiles::answer(const Request& req, const std::filesystem::path& file,
                                            const std::string& content_type) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  const long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  const long long size = static_cast<long long>(st.st_size);

  std::ostringstream id;
  id << std::hex << size << '-' << mtime_ns;
  const std::string tag = "\"" + id.str() + "\"";
  const std::string gz_tag = "\"" + id.str() + "-gz\"";
  const bool may_compress = compressible(content_type);

  Response r;
  r.headers.set("Cache-Control", "no-cache");  // kept, but asked again each time: a 304 when unchanged
  r.headers.set("Last-Modified", http_date(st.st_mtim.tv_sec));
  if (may_compress) r.headers.set("Vary", "Accept-Encoding");

  const bool gzip_ok = may_compress && accepts_gzip(req.headers.get("Accept-Encoding").value_or(""));
  bool fresh = false;
  if (auto inm = req.headers.get("If-None-Match")) {
    fresh = none_match_hits(*inm, tag, gz_tag);
  } else if (auto ims = req.headers.get("If-Modified-Since")) {
    auto when = parse_http_date(*ims);
    fresh = when && st.st_mtim.tv_sec <= *when;
  }
  // A 304 carries no bytes, but the length its 200 would have.
  auto not_modified = [&](std::size_t length) {
    r.status = 304;
    r.content_type.clear();
    r.body.clear();
    r.headers.set("ETag", gzip_ok ? gz_tag : tag);
    r.bodyless_length = length;
    return std::move(r);
  };
  if (fresh && !gzip_ok) return not_modified(static_cast<std::size_t>(size));

  std::optional<std::shared_ptr<const std::string>> gz;
  if (gzip_ok) gz = cached(file.string(), mtime_ns, size);
  if (!gz || !*gz) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    r.body = bytes.str();
    if (gzip_ok && !gz) gz = pack(file.string(), mtime_ns, size, r.body);
  }
  const bool gzipped = gz && *gz;
  if (gzipped) r.body = **gz;
  if (fresh) return not_modified(r.body.size());

  r.content_type = content_type;
  if (gzipped) {
    r.headers.set("Content-Encoding", "gzip");
    r.headers.set("ETag", gz_tag);
  } else {
    r.headers.set("ETag", tag);
  }
  return r;
}

}  // namespace pos::http
