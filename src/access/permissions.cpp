/*
 * Converts a user's flags between the index-ordered model::PermissionFlags and a JSON object keyed
 * by flag name, and supplies each flag's page label. Both conversions walk
 * model::kPermissionFlags, so position i always pairs with the i-th name.
 */
#include "access/permissions.hpp"

namespace pos::access {

Json permission_flags_dict(const model::PermissionFlags& flags) {
  Json out = Json::object();
  for (std::size_t i = 0; i < model::kPermissionFlags.size(); ++i)
    out[std::string(model::kPermissionFlags[i])] = flags[i];
  return out;
}

model::PermissionFlags set_permission_flags(const Json& mapping) {
  model::PermissionFlags flags{};
  if (!mapping.is_object()) return flags;
  for (std::size_t i = 0; i < model::kPermissionFlags.size(); ++i) {
    auto it = mapping.find(model::kPermissionFlags[i]);
    // Only a JSON boolean true grants a flag; "true", 1, null or a missing key leave it false.
    flags[i] = it != mapping.end() && it->is_boolean() && it->get<bool>();
  }
  return flags;
}

const std::vector<std::pair<std::string_view, std::string_view>>& permission_flag_labels() {
  // Built once on first use and returned by reference; its order is the order in which pages list
  // the flags.
  static const std::vector<std::pair<std::string_view, std::string_view>> labels = {
      {"can_view_reports", "التقارير"},
      {"can_manage_inventory", "المخزون"},
      {"can_access_tables_section", "الطاولات ونقطة البيع"},
      {"can_manage_users", "المستخدمون"},
      {"can_manage_buttons", "الأزرار"},
      {"can_manage_products", "المنتجات"},
      {"can_manage_products_add_edit", "إضافة وتعديل المنتجات"},
      {"can_manage_categories", "الفئات"},
      {"can_manage_suppliers", "الموردون"},
      {"can_view_purchase_history", "سجل المشتريات"},
      {"can_view_purchase_edit", "تعديل المشتريات"},
      {"can_manage_settings", "الإعدادات"},
      {"can_cancel_orders", "إلغاء الطلبات"},
      {"can_apply_discounts", "الخصومات"},
      {"can_manage_tables", "إدارة الطاولات"},
      {"can_view_kitchen_orders", "طلبات المطبخ"},
  };
  return labels;
}

}  // namespace pos::access
