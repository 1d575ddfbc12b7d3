#include "core/company_context.hpp"

#include "core/model/company.hpp"

namespace pos::core {

void inject_company_settings(Request& req, Json& values) {
  auto settings = model::get_company_settings(*req.db);
  Json dict = settings.to_dict();
  values["company_settings"] = dict;
  values["company_logo"] = settings.logo_path.value_or("");
}

}  // namespace pos::core
