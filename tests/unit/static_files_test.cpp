// Static files are read once per version and their bytes shared by every answer that
// sends them; a changed file is read anew; the kept files stay within their bound,
// and a file let go while an answer still sends it is found again, not read twice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/http/static_files.hpp"

namespace {

using pos::http::Request;
using pos::http::StaticFiles;
namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    path = fs::temp_directory_path() / ("pos-static-test-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  fs::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary | std::ios::trunc) << bytes;
    return path / name;
  }
};

// Sets a file's modification time to `seconds` after the epoch, nanoseconds zero.
void set_mtime(const fs::path& file, long seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::shared_ptr<const std::string> body(StaticFiles& files, const fs::path& file, bool gzip,
                                        const std::string& type = "text/css") {
  Request req;
  if (gzip) req.headers.add("Accept-Encoding", "gzip");
  auto answer = files.answer(req, file, type);
  if (!answer) return nullptr;
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.empty());
  return answer->shared_body;
}

}  // namespace

TEST(StaticFiles, EveryAnswerOfAVersionSendsTheSameBytesAndAChangeIsReadAnew) {
  Folder folder;
  StaticFiles files;
  const std::string css(20'000, 'a');
  auto file = folder.write("app.css", css);
  set_mtime(file, 1'700'000'000);

  auto plain = body(files, file, false);
  auto zipped = body(files, file, true);
  ASSERT_TRUE(plain && zipped);
  EXPECT_EQ(*plain, css);
  EXPECT_LT(zipped->size(), css.size());
  EXPECT_EQ(body(files, file, false), plain) << "the same string, not a copy";
  EXPECT_EQ(body(files, file, true), zipped);

  struct Case {
    const char* what;
    std::string bytes;
    long mtime;
  } cases[] = {
      {"a later time, the same length", std::string(20'000, 'b'), 1'700'000'100},
      {"the same time, another length", std::string(30'000, 'c'), 1'700'000'100},
  };
  for (const auto& c : cases) {
    folder.write("app.css", c.bytes);
    set_mtime(file, c.mtime);
    auto changed = body(files, file, false);
    ASSERT_TRUE(changed) << c.what;
    EXPECT_EQ(*changed, c.bytes) << c.what;
    EXPECT_NE(body(files, file, true), zipped) << c.what;
    EXPECT_EQ(body(files, file, false), changed) << c.what;
  }
  EXPECT_EQ(*plain, css) << "an answer under way keeps the version it began with";

  fs::remove(file);
  EXPECT_EQ(body(files, file, false), nullptr);
}

TEST(StaticFiles, KeptFilesStayWithinTheirBoundAndOneStillBeingSentIsNotReadTwice) {
  Folder folder;
  StaticFiles files(4'000);
  const auto png = [&](const std::string& name, char fill) {
    return folder.write(name, std::string(900, fill));
  };
  auto a = png("a.png", 'a'), b = png("b.png", 'b'), c = png("c.png", 'c'), d = png("d.png", 'd'),
       e = png("e.png", 'e');
  auto held = body(files, a, false, "image/png");
  for (const auto& f : {b, c, d, e}) body(files, f, false, "image/png");
  EXPECT_LE(files.kept_bytes(), 4'000u);
  EXPECT_EQ(files.kept_bytes(), 3'600u) << "a, the least recently asked, let go";
  EXPECT_EQ(body(files, a, false, "image/png"), held) << "still being sent: found, not read again";

  // Past a quarter of the bound a file is not kept, but answers sent at once share it.
  auto big = folder.write("big.png", std::string(1'500, 'x'));
  const auto before = files.kept_bytes();
  auto first = body(files, big, false, "image/png");
  EXPECT_EQ(body(files, big, false, "image/png"), first);
  EXPECT_EQ(files.kept_bytes(), before);
}
