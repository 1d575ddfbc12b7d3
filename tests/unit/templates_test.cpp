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
