/*
 * Handles the company settings form. update_company_settings first checks the session, the
 * permission and any uploaded logo, all before the database is touched. It then locks the settings
 * row, applies each form field that is present, stores the logo file and the encrypted mail
 * password, and commits. Only after the commit does it build an SMTP server from the saved
 * settings and try a login, so a failed test keeps the saved settings and is reported as a warning
 * with a reason from test_failure_reason. logo_url turns the stored path into a static URL for the
 * reply.
 */
#include "settings/company.hpp"

#include <fstream>

#include "access/gates.hpp"
#include "core/model/company.hpp"
#include "settings/mail.hpp"
#include "settings/mail_input.hpp"
#include "shared/request_body.hpp"
#include "shared/text_fields.hpp"

namespace pos::settings {

using http::Response;

namespace {

Response failure(const std::string& error, int status) {
  return Response::json(Json{{"success", false}, {"error", error}}, status);
}

// Stores the upload as "logo_<local time>.png" in static/images and returns
// the path the row keeps.
std::string store_logo(const http::UploadedFile& file) {
  // The time format gives fourteen digits, from year to second. The name keeps nothing of the
  // uploaded file's name, so the extension is .png whatever the image type.
  std::string name = "logo_" + db::format_local("%Y%m%d%H%M%S") + ".png";
  auto folder = core::app().config().home / "static" / "images";
  // The folder is not created here. A missing folder throws, and the caller's catch rolls back the
  // row changes made so far.
  if (!std::filesystem::is_directory(folder)) throw std::runtime_error("The logo folder static/images is missing");
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(file.data.data(), static_cast<std::streamsize>(file.data.size()));
  out.close();
  // The stream is checked after close so that a failure while flushing is also seen. The throw
  // then rolls back the transaction.
  if (!out) throw std::runtime_error("Could not write the logo file " + name);
  // The stored path is relative to the home folder; logo_url strips its static/ part again for the
  // URL.
  return "static/images/" + name;
}

// An image by its first bytes: PNG, JPEG, GIF or WebP, whatever the file's name says.
bool is_logo_image(std::string_view bytes) {
  auto starts = [&](std::string_view magic, std::size_t at = 0) { return bytes.substr(at, magic.size()) == magic; };
  // WebP needs two matches: the RIFF container header at offset 0 and the WEBP form type at offset
  // 8.
  return starts("\x89PNG\r\n\x1a\n") || starts("\xff\xd8\xff") || starts("GIF87a") || starts("GIF89a") ||
         (starts("RIFF") && starts("WEBP", 8));
}

// What a manager is told about a failed connection test, in the page's language.
std::string test_failure_reason(const std::exception& e) {
  using Step = mail::SmtpError::Step;
  // Only SmtpError carries a step. Any other exception, such as a missing setting, falls through
  // to the generic text after the switch.
  const auto* smtp = dynamic_cast<const mail::SmtpError*>(&e);
  switch (smtp ? smtp->step() : Step::other) {
    case Step::settings:
      return "اسم خادم البريد أو المنفذ غير صالح.";
    case Step::unreachable:
      return "تعذر الوصول إلى خادم البريد. تحقق من اسم الخادم والمنفذ.";
    case Step::timeout:
      return "لم يرد خادم البريد في الوقت المحدد. تحقق من اسم الخادم والمنفذ.";
    case Step::secure:
      return "تعذر إنشاء اتصال آمن مع خادم البريد (STARTTLS أو شهادة الخادم).";
    case Step::login:
      return "رفض خادم البريد تسجيل الدخول. تحقق من البريد المرسل وكلمة المرور.";
    case Step::no_login:
      return "خادم البريد لا يتيح تسجيل الدخول بعد STARTTLS، ولا يُرسل البريد دونه.";
    case Step::other:
      break;
  }
  // Reached for Step::other and for every exception that is not an SmtpError.
  return "تعذر الاتصال بخادم البريد.";
}

std::string logo_url(const std::optional<std::string>& logo_path) {
  std::string rel = logo_path.value_or("");
  // Every occurrence of static/ is removed, not only a leading one. The search resumes at the same
  // position, so adjacent repeats are caught too. Example: static/images/logo.png becomes
  // images/logo.png. An unset path gives an empty filename.
  for (auto pos = rel.find("static/"); pos != std::string::npos; pos = rel.find("static/", pos)) rel.erase(pos, 7);
  return core::url_for("static", {{"filename", rel}});
}

}  // namespace

Response update_company_settings(http::Request& req) {
  // Login is checked before permission, so a request without a user gets 401 rather than the
  // access-denied reply.
  if (!req.session.username()) return Response::json(Json{{"error", "Unauthorized"}}, 401);
  if (!access::has_permission(req, "can_manage_settings")) return access::access_denied_failure();
  db::Session& db = *req.db;
  const auto& form = form_body(req);
  const auto& files = req.files();
  auto logo = files.find("company_logo");
  // A file part with an empty filename counts as no logo, since that is what a form sends when no
  // file was chosen.
  const bool has_logo = logo != files.end() && !logo->second.filename.empty();
  // Size and content are both checked before the transaction starts, so a refused upload changes
  // nothing.
  if (has_logo && logo->second.data.size() > kMaxLogoBytes)
    return failure("The logo file is too large (" + std::to_string(logo->second.data.size()) +
                       " bytes): the limit is 2 MiB",
                   500);
  if (has_logo && !is_logo_image(logo->second.data))
    return failure("الشعار يجب أن يكون صورة PNG أو JPEG أو GIF أو WebP", 400);

  model::CompanySettings settings;
  try {
    // The row is locked first, so the read, merge and write of all fields happen in one step. Any
    // throw below reaches the rollback.
    settings = model::lock_company_settings(db);
    if (auto v = form.get("company_name")) {
      check_text(*v, {"company_settings", "company_name", "اسم الشركة", Wording::arabic});
      settings.company_name = *v;
    }
    if (auto v = form.get("branch_name")) {
      check_text(*v, {"company_settings", "branch_name", "اسم الفرع", Wording::arabic});
      settings.branch_name = *v;
    }
    if (has_logo) settings.logo_path = store_logo(logo->second);
    const auto new_password = form.get("email_password");
    // An empty password field means keep the stored one. Only a non-empty value replaces it and
    // satisfies the host-change check.
    const bool password_given = new_password && !new_password->empty();
    if (auto v = form.get("smtp_server")) {
      // The new host is compared with the stored one before it overwrites it. A changed host with
      // a stored password and no new password throws.
      check_password_follows_host(settings, *v, password_given);
      settings.smtp_server = *v;
    }
    if (auto v = form.get("smtp_port")) settings.smtp_port = read_smtp_port(*v);
    if (auto v = form.get("email_address")) settings.email_address = *v;
    // The check runs on the merged values, so stored texts are checked as well as the ones sent in
    // this form.
    check_mail_texts(settings.smtp_server, settings.email_address);
    if (password_given) {
      check_password_length(*new_password);
      model::set_smtp_password(settings, core::app().config().secret_key, *new_password);
    }
    model::update_company_settings(db, settings);
    db.commit();
  } catch (const std::exception& e) {
    db.rollback();
    return failure(core::answer_text(e), 500);
  }

  // The test runs after the commit, so its failure cannot undo the saved settings.
  std::optional<mail::SmtpServer> server;
  try {
    server = configured_smtp_server(settings, app_mail_keys());
    if (server) mail::check_login(*server);
  } catch (const std::exception& e) {
    // The reply is still a success because the settings were saved. warning carries the exception
    // text, and reason carries the manager-facing explanation.
    return Response::json(Json{{"success", true},
                               {"warning", "Settings updated but email connection failed: " + core::answer_text(e)},
                               {"reason", test_failure_reason(e)}});
  }
  if (server)
    return Response::json(
        Json{{"success", true}, {"message", "Settings updated successfully and email connection tested successfully"}});
  // Only this untested path returns logo_path; the tested-success reply carries no logo URL.
  return Response::json(
      Json{{"success", true}, {"message", "تم تحديث إعدادات الشركة بنجاح"}, {"logo_path", logo_url(settings.logo_path)}});
}

}  // namespace pos::settings
