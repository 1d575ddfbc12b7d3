#include "core/company_context.hpp"

#include "core/model/company.hpp"

namespace pos::core {

void inject_company_settings(Request& req, Json& values) {
  auto settings = model::get_company_settings(*req.db);
  Json dict = settings.to_dict();
  values["company_settings"] = dict;
  // Null rather than "": pages test it before they build an <img src="/...">.
  if (settings.logo_path && !settings.logo_path->empty())
    values["company_logo"] = *settings.logo_path;
  else
    values["company_logo"] = nullptr;
  // The menu of every page follows the signed-in user's flags.
  if (!values.contains("permissions")) values["permissions"] = req.session.permissions();
}

}  // namespace pos::core
