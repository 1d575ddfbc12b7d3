#pragma once
// The two forms of a user's flags: the stored row and the flag mapping.
#include "core/model/users.hpp"
#include "platform/util/json.hpp"

#include <string_view>
#include <utility>
#include <vector>

namespace pos::access {

// All sixteen flags in their fixed order.
Json permission_flags_dict(const model::PermissionFlags& flags);
// From a mapping a client sent: only JSON true grants; missing or other keys are false.
model::PermissionFlags set_permission_flags(const Json& mapping);
// Flag name and the label pages show for it, in the fixed order.
const std::vector<std::pair<std::string_view, std::string_view>>& permission_flag_labels();

}  // namespace pos::access
