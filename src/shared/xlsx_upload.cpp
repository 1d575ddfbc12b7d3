#include "shared/xlsx_upload.hpp"

#include <string_view>

#include "shared/request_body.hpp"

namespace pos {

Upload check_xlsx_upload(http::Request& req) {
  form_body(req);  // a JSON body is refused as such, not as a missing file
  const auto& files = req.files();
  const auto it = files.find("file");
  if (it == files.end()) return {UploadProblem::no_file, nullptr};
  const std::string& name = it->second.filename;
  if (name.empty()) return {UploadProblem::no_name, &it->second};
  constexpr std::string_view kSuffix = ".xlsx";
  if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return {UploadProblem::not_xlsx, &it->second};
  return {UploadProblem::none, &it->second};
}

}  // namespace pos
