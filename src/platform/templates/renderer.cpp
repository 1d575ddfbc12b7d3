#include "platform/templates/renderer.hpp"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace pos::templates {

namespace mst = kainjow::mustache;

namespace {

// Far deeper than any page's values; both this copy and the renderer recurse once
// per level, so a deeper value fails the page instead of the thread's stack.
constexpr int kMaxValueDepth = 2 * kMaxJsonDepth;

mst::data to_data(const Json& v, int depth = 0) {
  if (depth > kMaxValueDepth) throw std::runtime_error("page values nested too deeply");
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return mst::data(false);
    case Json::value_t::boolean:
      return mst::data(v.get<bool>());
    case Json::value_t::string:
      return mst::data(v.get_ref<const std::string&>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return mst::data(number_text(v));
    case Json::value_t::array: {
      mst::data list(mst::data::type::list);
      for (const auto& item : v) list.push_back(to_data(item, depth + 1));
      return list;
    }
    case Json::value_t::object: {
      mst::data obj(mst::data::type::object);
      for (auto it = v.begin(); it != v.end(); ++it) obj.set(it.key(), to_data(it.value(), depth + 1));
      return obj;
    }
    default:
      return mst::data(false);
  }
}

// Resolves "{{> name}}" from the renderer's own files instead of from the values.
class PageContext : public mst::context<std::string> {
 public:
  PageContext(const mst::data* root, const std::map<std::string, std::string>& sources)
      : mst::context<std::string>(root), sources_(sources) {}
  const mst::data* get_partial(const std::string& name) const override {
    auto found = cache_.find(name);
    if (found != cache_.end()) return &found->second;
    auto src = sources_.find(name);
    if (src == sources_.end()) throw std::runtime_error("template not found: " + name);
    const std::string* text = &src->second;
    auto [it, _] = cache_.emplace(name, mst::data(mst::partial([text] { return *text; })));
    return &it->second;
  }

 private:
  const std::map<std::string, std::string>& sources_;
  mutable std::map<std::string, mst::data> cache_;
};

constexpr const char* kRowsMarkerName = "__rows_of_the_list__";

// The list section `list` of a page's source, cut out: the page's source with one line
// in its place holding the variable `marker_name`, and the section's inner lines, the
// text of one row. Both tags must stand on lines of their own, as mustache then drops
// those lines: the page rendered this way, with the rows' texts in the marker's line,
// reads as the page rendered whole.
struct ListCut {
  std::string page;
  std::string row;
};

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The bounds of the line holding [at, at + length), which must hold nothing else but
// blanks: its first character and the one after its line break (or the end).
std::pair<std::size_t, std::size_t> own_line(const std::string& source, std::size_t at, std::size_t length,
                                             const std::string& name) {
  const std::size_t line_break = source.rfind('\n', at);
  const std::size_t begin = line_break == std::string::npos ? 0 : line_break + 1;
  const std::size_t end = std::min(source.find('\n', at + length), source.size());
  if (!blank(std::string_view(source).substr(begin, at - begin)) ||
      !blank(std::string_view(source).substr(at + length, end - at - length)))
    throw std::runtime_error("template " + name + ": a list's tags must stand on lines of their own");
  return {begin, std::min(end + 1, source.size())};
}

ListCut cut_list(const std::string& source, const std::string& name, const std::string& list,
                 const std::string& marker_name) {
  const std::string open = "{{#" + list + "}}";
  const std::string close = "{{/" + list + "}}";
  const std::size_t open_at = source.find(open);
  const std::size_t close_at = open_at == std::string::npos ? std::string::npos : source.find(close, open_at);
  if (close_at == std::string::npos) throw std::runtime_error("template " + name + ": no list section " + list);
  if (source.find(open, open_at + open.size()) < close_at)
    throw std::runtime_error("template " + name + ": list section " + list + " nested in itself");
  const auto [open_begin, open_end] = own_line(source, open_at, open.size(), name);
  const auto [close_begin, close_end] = own_line(source, close_at, close.size(), name);
  return {source.substr(0, open_begin) + "{{{" + marker_name + "}}}\n" + source.substr(close_end),
          source.substr(open_end, close_begin - open_end)};
}

// Appends what a template renders to one string, piece by piece.
struct Appender {
  std::string& out;
  Appender& operator<<(const std::string& piece) {
    out += piece;
    return *this;
  }
};

}  // namespace

Renderer::Renderer(std::filesystem::path folder) {
  if (!std::filesystem::is_directory(folder))
    throw std::runtime_error("template folder not found: " + folder.string());
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    sources_.emplace(std::filesystem::relative(entry.path(), folder).generic_string(), text.str());
  }
  std::random_device random;
  std::ostringstream marker;
  marker << "\x01rows";
  for (int i = 0; i < 4; ++i) marker << '-' << std::hex << random();
  rows_marker_ = marker.str();
}

std::string Renderer::render(const std::string& name, const Json& values) const {
  auto src = sources_.find(name);
  if (src == sources_.end()) throw std::runtime_error("template not found: " + name);
  mst::mustache page(src->second);
  if (!page.is_valid()) throw std::runtime_error("template " + name + ": " + page.error_message());
  mst::data root = to_data(values);
  PageContext ctx(&root, sources_);
  std::string out = page.render(ctx);
  if (!page.is_valid()) throw std::runtime_error("template " + name + ": " + page.error_message());
  return out;
}

std::string Renderer::render_list(const std::string& name, Json values, const std::string& list, std::size_t rows,
                                  const RowAt& row_at) const {
  auto src = sources_.find(name);
  if (src == sources_.end()) throw std::runtime_error("template not found: " + name);
  const ListCut cut = cut_list(src->second, name, list, kRowsMarkerName);
  // Without rows the page is small, and mustache keeps the blanks around an empty
  // section's tags: rendered whole, it is the same text to the byte.
  if (rows == 0) {
    values[list] = Json::array();
    return render(name, values);
  }
  values[list] = true;
  values[kRowsMarkerName] = rows_marker_;
  mst::data root = to_data(values);
  PageContext ctx(&root, sources_);
  mst::mustache page(cut.page);
  if (!page.is_valid()) throw std::runtime_error("template " + name + ": " + page.error_message());
  const std::string frame = page.render(ctx);
  if (!page.is_valid()) throw std::runtime_error("template " + name + ": " + page.error_message());
  const std::string marker_line = rows_marker_ + "\n";
  const std::size_t at = frame.find(marker_line);
  // The list sits in a section the page does not show.
  if (at == std::string::npos) return frame;
  if (frame.find(marker_line, at + 1) != std::string::npos)
    throw std::runtime_error("template " + name + ": list " + list + " is shown more than once");
  const std::size_t after = at + marker_line.size();

  mst::mustache row(cut.row);
  if (!row.is_valid()) throw std::runtime_error("template " + name + ": " + row.error_message());
  std::string out;
  out.reserve(frame.size());
  out.append(frame, 0, at);
  Appender append{out};
  for (std::size_t i = 0; i < rows; ++i) {
    mst::data row_values = to_data(row_at(i));
    ctx.push(&row_values);
    row.render(ctx, append);
    ctx.pop();
    if (!row.is_valid()) throw std::runtime_error("template " + name + ": " + row.error_message());
    // Room for every row as long as the first, and a quarter more: the text is
    // copied once or not at all, never doubled again and again.
    if (i == 0) out.reserve(out.size() + (out.size() - at) * (rows - 1) / 4 * 5 + (frame.size() - after));
  }
  out.append(frame, after);
  return out;
}

std::string number_text(const Json& number) {
  if (number.is_number_integer()) return std::to_string(number.get<long long>());
  if (number.is_number_unsigned()) return std::to_string(number.get<unsigned long long>());
  // nlohmann writes doubles the shortest way that reads back exactly, with ".0" for whole values.
  return Json(number.get<double>()).dump();
}

}  // namespace pos::templates
