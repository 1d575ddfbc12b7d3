/*
 * Matches request paths against the rules registered with add() and builds URLs back from endpoint
 * names. add() compiles each rule into segments: literal text, <name> text variables and
 * <int:name> integer variables. The compiled segments are kept in compiled_ at the same index as
 * their Route in routes_. match() splits the raw path, decodes each part and tries the rules in
 * the order they were registered. url_for() fills a rule's variables from the given values and
 * puts the leftover values into the query string.
 */
#include "platform/http/router.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

namespace pos::http {

namespace {
// Drops a leading '/' and starts a new part at every '/', so "/" gives one empty part and "/a//b/"
// gives a, "", b and "".
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t pos = 0;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    parts.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

// Splits a request path as received on "/" and only then percent-decodes each
// part, so an encoded "/" stays inside its value. Gives up past `limit` parts:
// no rule has that many, and a path of thousands of slashes costs no more.
std::optional<std::vector<std::string>> split_raw_path(std::string_view path, std::size_t limit) {
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t pos = 0;
  for (;;) {
    // Checked before each part is added, so a path with exactly `limit` parts passes and one more
    // part gives nullopt. With no rules the limit is 0 and nothing matches.
    if (parts.size() == limit) return std::nullopt;
    std::size_t slash = path.find('/', pos);
    parts.push_back(url_decode(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos), false));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

bool all_digits(std::string_view s) {
  // Rejects the empty string and signs, so "-1" or "+5" fail an <int:> segment.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

void Router::add(std::string rule, std::vector<std::string> methods, std::string endpoint, Handler handler) {
  Compiled compiled;
  for (std::string_view part : split_path(rule)) {
    // Only "<...>" with something inside is a variable; "<>" stays a literal.
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      std::string_view inner = part.substr(1, part.size() - 2);
      if (inner.rfind("int:", 0) == 0) {
        compiled.segments.push_back({Segment::integer, std::string(inner.substr(4))});
      } else {
        compiled.segments.push_back({Segment::text, std::string(inner)});
      }
    } else {
      compiled.segments.push_back({Segment::literal, std::string(part)});
    }
  }
  // The longest rule bounds how many path parts match() will decode.
  max_segments_ = std::max(max_segments_, compiled.segments.size());
  // No methods means GET only; match() accepts HEAD wherever GET is allowed.
  if (methods.empty()) methods = {"GET"};
  routes_.push_back(Route{std::move(rule), std::move(methods), std::move(endpoint), std::move(handler)});
  compiled_.push_back(std::move(compiled));
}

Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match result;
  // A path with more parts than any rule matches nothing.
  const auto split = split_raw_path(raw_path, max_segments_);
  if (!split) return result;
  const auto& parts = *split;
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    const auto& segs = compiled_[r].segments;
    // A rule matches only a path with exactly as many parts.
    if (segs.size() != parts.size()) continue;
    Match m;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      const auto& seg = segs[i];
      const std::string& part = parts[i];
      switch (seg.kind) {
        case Segment::literal:
          ok = part == seg.value;
          break;
        case Segment::text:
          // A text variable must be non-empty, so "/item/" does not match "/item/<name>".
          ok = !part.empty();
          if (ok) m.text[seg.value] = part;
          break;
        case Segment::integer: {
          ok = all_digits(part);
          if (!ok) break;
          // Digits beyond 64 bits still name something: the largest value,
          // which no row holds, so the view gives its own not-found answer.
          long long v = 0;
          for (char c : part) {
            // Stops before v*10+digit would pass the long long maximum, so twenty nines clamp to
            // 9223372036854775807.
            if (v > (std::numeric_limits<long long>::max() - (c - '0')) / 10) {
              v = std::numeric_limits<long long>::max();
              break;
            }
            v = v * 10 + (c - '0');
          }
          m.ints[seg.value] = v;
          // The digits are also kept as text, so param() works on int variables too.
          m.text[seg.value] = part;
          break;
        }
      }
    }
    if (!ok) continue;
    const auto& methods = routes_[r].methods;
    // HEAD is allowed wherever GET is.
    bool allowed = std::find(methods.begin(), methods.end(), method) != methods.end() ||
                   (method == "HEAD" && std::find(methods.begin(), methods.end(), "GET") != methods.end());
    if (allowed) {
      m.route = &routes_[r];
      m.method_allowed = true;
      return m;
    }
    // Remembers the first rule whose path matched but whose methods did not, so the caller can
    // tell a wrong method from no match. A later rule that allows the method still wins.
    if (!result.route) {
      result = std::move(m);
      result.route = &routes_[r];
      result.method_allowed = false;
    }
  }
  // route stays null when no rule's path matched.
  return result;
}

std::string Router::url_for(std::string_view endpoint,
                            const std::vector<std::pair<std::string, std::string>>& values) const {
  auto given = [&](const std::string& name) {
    return std::any_of(values.begin(), values.end(), [&](const auto& kv) { return kv.first == name; });
  };
  // Among the endpoint's rules whose variables are all given, take the one that uses the most.
  const Compiled* best = nullptr;
  long best_vars = -1;
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    if (routes_[r].endpoint != endpoint) continue;
    const auto& segs = compiled_[r].segments;
    long vars = 0;
    bool complete = true;
    for (const auto& s : segs) {
      if (s.kind == Segment::literal) continue;
      ++vars;
      complete = complete && given(s.value);
    }
    // A rule qualifies only when every one of its variables is given. Ties keep the earlier rule
    // because the comparison is strict.
    if (complete && vars > best_vars) {
      best = &compiled_[r];
      best_vars = vars;
    }
  }
  // Thrown when the endpoint is unknown or each of its rules lacks some variable.
  if (!best) throw std::invalid_argument("Could not build url for endpoint '" + std::string(endpoint) + "'");

  std::string path;
  std::vector<std::string> used;
  for (const auto& seg : best->segments) {
    path.push_back('/');
    if (seg.kind == Segment::literal) {
      path += seg.value;
      continue;
    }
    for (const auto& [k, v] : values)
      if (k == seg.value) {
        // Values are percent-encoded, so a "/" in a value becomes "%2F" and split_raw_path keeps
        // it within one part.
        path += url_encode(v);
        used.push_back(k);
        break;
      }
  }
  if (path.empty()) path = "/";
  std::string query;
  for (const auto& [k, v] : values) {
    // Each value not used in the path goes into the query in the given order. A name used in the
    // path is skipped for all of its repeats: rule "/item/<int:id>" with id=7 and tab="x y" gives
    // "/item/7?tab=x%20y".
    if (std::find(used.begin(), used.end(), k) != used.end()) continue;
    query += query.empty() ? "?" : "&";
    query += url_encode(k) + "=" + url_encode(v);
  }
  return path + query;
}

}  // namespace pos::http
