// The page renderer over values of any shape a handler may pass it.
#include "platform/templates/renderer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

using pos::Json;

namespace {

Json nested(int levels) {
  Json root = Json::array();
  Json* inner = &root;
  for (int i = 1; i < levels; ++i) {
    inner->push_back(Json::array());
    inner = &inner->back();
  }
  inner->push_back("leaf");
  return root;
}

}  // namespace

TEST(Renderer, ValuesNestedPastAnyPageFailThePageNotTheThread) {
  const auto folder = std::filesystem::temp_directory_path() / ("renderer-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "page.html") << "{{#items}}[{{.}}]{{/items}}";
  pos::templates::Renderer renderer(folder);

  EXPECT_EQ(renderer.render("page.html", Json{{"items", Json::array({"a", "b"})}}), "[a][b]");
  EXPECT_NO_THROW(renderer.render("page.html", Json{{"items", nested(pos::kMaxJsonDepth)}}));
  // Deep enough to run a recursion per level past the end of the stack.
  EXPECT_THROW(renderer.render("page.html", Json{{"items", nested(500'000)}}), std::runtime_error);
  std::filesystem::remove_all(folder);
}

// A list rendered a row at a time reads as the page rendered whole, to the byte: the
// lines of the list's tags dropped, the blanks around an empty list's kept, parent
// values and partials seen from a row, texts escaped.
TEST(Renderer, AListRenderedARowAtATimeIsThePageRenderedWhole) {
  const auto folder = std::filesystem::temp_directory_path() / ("renderer-list-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "_badge.html") << "{{#done}}<b>done</b>{{/done}}";
  std::ofstream(folder / "table.html") << "<h1>{{title}}</h1>\n"
                                          "{{#shown}}\n"
                                          "<table>\n"
                                          "  {{#rows}}\n"
                                          "  <tr data-name=\"{{name}}\">\n"
                                          "    <td>{{name}}</td>{{#can_edit}}<td>edit {{title}}</td>{{/can_edit}}\n"
                                          "    {{#can_edit}}{{^done}}\n"
                                          "    <td>{{> _badge.html}}</td>\n"
                                          "    {{/done}}{{/can_edit}}\n"
                                          "  </tr>\n"
                                          "  {{/rows}}\n"
                                          "  {{^rows}}<tr><td>none</td></tr>{{/rows}}\n"
                                          "</table>\n"
                                          "{{/shown}}\n"
                                          "<p>end</p>";
  std::ofstream(folder / "inline.html") << "<ul>{{#rows}}<li>{{name}}</li>{{/rows}}</ul>";
  pos::templates::Renderer renderer(folder);

  const Json rows = Json::array({Json{{"name", "tea <hot> & \"sweet\" 'n'"}, {"done", true}},
                                 Json{{"name", "شاي"}, {"done", false}}, Json{{"name", ""}}});
  struct Case {
    const char* what;
    Json page;
    Json rows;
  };
  const Case cases[] = {
      {"rows, parent values and a partial", Json{{"title", "T&T"}, {"shown", true}, {"can_edit", true}}, rows},
      {"rows without the parent's flag", Json{{"title", "T"}, {"shown", true}}, rows},
      {"no rows", Json{{"title", "T"}, {"shown", true}, {"can_edit", true}}, Json::array()},
      {"the list in a section not shown", Json{{"title", "T"}, {"shown", false}}, rows},
  };
  for (const auto& c : cases) {
    Json whole = c.page;
    whole["rows"] = c.rows;
    const std::string by_rows = renderer.render_list("table.html", c.page, "rows", c.rows.size(),
                                                     [&](std::size_t i) { return c.rows.at(i); });
    EXPECT_EQ(by_rows, renderer.render("table.html", whole)) << c.what;
  }
  // A list's tags sharing a line with other text cannot be cut out of it.
  EXPECT_THROW(renderer.render_list("inline.html", Json::object(), "rows", 1, [&](std::size_t i) { return rows.at(i); }),
               std::runtime_error);
  std::filesystem::remove_all(folder);
}
