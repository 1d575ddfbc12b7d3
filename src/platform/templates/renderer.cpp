#include "platform/templates/renderer.hpp"

#include <kainjow/mustache.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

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

std::string number_text(const Json& number) {
  if (number.is_number_integer()) return std::to_string(number.get<long long>());
  if (number.is_number_unsigned()) return std::to_string(number.get<unsigned long long>());
  // nlohmann writes doubles the shortest way that reads back exactly, with ".0" for whole values.
  return Json(number.get<double>()).dump();
}

}  // namespace pos::templates
