#pragma once
// Page templates: mustache files under one folder, rendered from JSON values.
// "{{> name}}" includes the template "name" (looked up like any page, e.g. "_layout_top.html").
#include "platform/util/json.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace pos::templates {

class Renderer {
 public:
  // Reads every file below `folder` once; pages are looked up by their relative path.
  explicit Renderer(std::filesystem::path folder);
  // Throws std::runtime_error for an unknown template, a template that does not parse,
  // or values nested far deeper than any page's.
  std::string render(const std::string& name, const Json& values) const;
  // The same page with its one long list rendered a row at a time: the values of row
  // `i` are `row_at(i)`, made as its turn comes, so the rows' values are never all held
  // at once and the page's text is the one large thing built. `list` names the list's
  // section in the template, whose opening and closing tags each stand on a line of
  // their own; elsewhere in the template the name tells whether there are rows. The
  // text is the one `render` gives with the rows as a list under that name.
  using RowAt = std::function<Json(std::size_t)>;
  std::string render_list(const std::string& name, Json values, const std::string& list, std::size_t rows,
                          const RowAt& row_at) const;
  bool has(const std::string& name) const { return sources_.count(name) != 0; }

 private:
  std::map<std::string, std::string> sources_;
  // Stands for the rows in the rendered page until they take its place; random, so
  // no stored text can pass for it.
  std::string rows_marker_;
};

// The text form of a number as pages show it by default: integers plainly, other
// values as the shortest text that reads back to the same double ("2.5", "14.000000000000002").
std::string number_text(const Json& number);

}  // namespace pos::templates
