#pragma once
// The checks every spreadsheet upload starts with, before its workbook is read.
#include "platform/http/http.hpp"

namespace pos {

enum class UploadProblem { none, no_file, no_name, not_xlsx };

struct Upload {
  UploadProblem problem = UploadProblem::none;
  const http::UploadedFile* file = nullptr;
};

// The field `file` is present, its name is not empty, and the name ends with
// ".xlsx" (letter case counts), checked in that order. A JSON body is refused
// before (BodyRefusal, answered 400 by the login guard).
Upload check_xlsx_upload(http::Request& req);

}  // namespace pos
