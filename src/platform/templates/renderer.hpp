#pragma once
// Page templates: mustache files under one folder, rendered from JSON values.
// "{{> name}}" includes the template "name" (looked up like any page, e.g. "_layout_top.html").
#include "platform/util/json.hpp"

#include <filesystem>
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
  bool has(const std::string& name) const { return sources_.count(name) != 0; }

 private:
  std::map<std::string, std::string> sources_;
};

// The text form of a number as pages show it by default: integers plainly, other
// values as the shortest text that reads back to the same double ("2.5", "14.000000000000002").
std::string number_text(const Json& number);

}  // namespace pos::templates
