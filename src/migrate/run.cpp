#include "migrate/run.h"

#include <iostream>
#include <vector>

#include <boost/format.hpp>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "cert_utils.h"
#include "log.h"

bool get_users(VELKClient& source, mig_user_list& users) {
  // No logins asked for: the source lists the calling application's own users.
  std::vector<VELKClient::UserInfo> listed;
  if (!source.getUsers(std::vector<std::string>(), listed)) {
    std::cerr << "ERROR: " << source.getErrorMessage() << std::endl;
    return false;
  }
  for (const VELKClient::UserInfo& info : listed) users.emplace_back(info.userId, info.login);
  return true;
}

bool get_users_passwords(VELKClient& source, mig_user_list& users) {
  for (mig_user_info& user : users) {
    if (!source.getUserPassword(user.user_id, user.password_hash, user.password_hash_type)) {
      std::cerr << "ERROR: " << source.getErrorMessage() << std::endl;
      return false;
    }
  }
  return true;
}

check_result check_users(VELKClient& target, mig_user_list& users,
                         const std::string& target_app_id) {
  check_result result = check_result::clear;
  for (mig_user_info& user : users) {
    std::string found_id;
    if (!target.getUserId(user.login, found_id)) {
      if (target.getErrorSubCode() == "velk:noSuchUser") continue;  // the login is free
      std::cerr << "Error getting userId: " << target.getErrorMessage() << std::endl;
      return check_result::failed;
    }
    user.target_user_id = found_id;
    VELKClient::UserInfo info;
    if (!target.getUserInfo(found_id, info)) {
      std::cerr << "Error getting userInfo: " << target.getErrorMessage() << std::endl;
      return check_result::failed;
    }
    user.replace_existing = info.applicationId == target_app_id;
    if (!user.replace_existing) {
      // Logins and ids are any caller's texts: escaped, none drives the
      // terminal or forges a line of its own.
      std::cout << "CONFLICT: " << escape_control_bytes(user.login) << "("
                << escape_control_bytes(user.user_id) << ">"
                << escape_control_bytes(user.target_user_id) << ")" << std::endl;
      result = check_result::conflicts;
    }
  }
  return result;
}

namespace {

// The target application already owns a user with this login: the source's
// user is created under a temporary login, the old one deleted, and the new
// one given the login.
bool replace_user(VELKClient& target, const mig_user_info& user) {
  const std::string temporary = user.login + "_" + user.user_id + "_tmp_migrate";
  std::string new_user_id;
  if (!target.addUser(temporary, user.password_hash, &user.password_hash_type, &user.user_id,
                      new_user_id)) {
    std::cerr << "Error registering user: " << target.getErrorMessage() << std::endl;
    return false;
  }
  if (!target.deleteUsers(std::vector<std::string>{user.login})) {
    std::cerr << "Error deleting user: " << target.getErrorMessage() << std::endl;
    return false;
  }
  if (!target.changeLogin(temporary, user.login)) {
    std::cerr << "Error renaming user: " << target.getErrorMessage() << std::endl;
    return false;
  }
  return true;
}

}  // namespace

bool create_users(VELKClient& target, const mig_user_list& users) {
  for (size_t i = 0; i < users.size(); ++i) {
    const mig_user_info& user = users[i];
    // The id sent is the source's; the one createUser answers is the same.
    std::string new_user_id;
    if (user.replace_existing ? replace_user(target, user)
                              : create_user_mangled(target, user, new_user_id))
      continue;
    std::cerr << "ERROR: stopped at user " << escape_control_bytes(user.login) << " ("
              << escape_control_bytes(user.user_id) << "): moved the " << i
              << " users listed before it, not the " << users.size() - i - 1 << " after it";
    if (target.failedOnBound())
      std::cerr << "; its last call was abandoned, so the target may have carried it out";
    std::cerr << std::endl;
    return false;
  }
  return true;
}

bool create_user_mangled(VELKClient& target, const mig_user_info& user, std::string& new_user_id) {
  const int max_attempts = 100;
  std::string candidate = user.login;
  for (int n = 0;;) {
    if (target.addUser(candidate, user.password_hash, &user.password_hash_type, &user.user_id,
                       new_user_id)) {
      if (n > 0)
        std::cout << "MANGLED(" << escape_control_bytes(user.login) << ":"
                  << escape_control_bytes(user.user_id) << "): " << escape_control_bytes(candidate)
                  << std::endl;
      return true;
    }
    if (target.getErrorSubCode() != "velk:duplicateLogin") {
      std::cerr << "Error registering user: " << target.getErrorMessage() << std::endl;
      return false;
    }
    if (++n == max_attempts) {
      std::cerr << "Error registering user: " << escape_control_bytes(user.login) << " and the "
                << max_attempts - 1 << " logins made from it are all taken" << std::endl;
      return false;
    }
    candidate = mangle_user(user.login, n);
  }
}

bool check_velk_options(const mig_context& context) {
  bool ok = true;
  if (!check_velk(context, context.options.velk_from_url)) {
    std::cerr << "ERROR: velk-from-url check failed" << std::endl;
    ok = false;
  }
  if (!check_velk(context, context.options.velk_to_url)) {
    std::cerr << "ERROR: velk-to-url check failed" << std::endl;
    ok = false;
  }
  return ok;
}

bool check_velk(const mig_context& context, const std::string& url) {
  // getSettings answers anonymous callers, so no certificate is needed to see the service.
  VELKClient client(url, nullptr);
  VELKClient::velkSettings settings;
  if (!client.getSettings(settings)) {
    const std::string reason = "Failed to get VELK settings (" + client.getErrorMessage() + ")";
    // A server that cannot be verified needs the operator's word on whom to
    // trust (SSL_CERT_FILE), and one that was given up on is named, so both
    // are reported even without --verbose.
    if (client.failedInTls() || client.failedOnBound())
      std::cerr << reason << std::endl;
    else
      log_v(context.options, reason);
    return false;
  }
  return true;
}

namespace {

// A certificate time as "2020-01-01 00:00:00Z".
std::string time_text(const ASN1_TIME* time) {
  bio_ptr out(BIO_new(BIO_s_mem()));
  openssl_text text;
  if (!out || ASN1_TIME_print_ex(out.get(), time, ASN1_DTFLGS_ISO8601) != 1 ||
      get_written_BIO_data(out.get(), &text) < 0 || !text)
    return "an unreadable time";
  return text.get();
}

// Why a service may take this certificate for an anonymous caller, as far as
// tressik can tell without the service's authority: its dates, or else the
// authority that signed it.
std::string why_anonymous(const std::string& certificate) {
  x509_ptr cert = extract_certificate(certificate.c_str());
  if (cert) {
    const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
    const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
    if (X509_cmp_current_time(not_after) < 0)
      return "its certificate expired on " + time_text(not_after);
    if (X509_cmp_current_time(not_before) > 0)
      return "its certificate is not valid before " + time_text(not_before);
  }
  return "the service cannot verify its certificate (issued by another authority?)";
}

bool check_application(const std::string& url, const std::string& certificate,
                       const std::string& app_id, const char* cert_option, const char* url_option) {
  VELKClient client(url, &certificate);
  if (client.proveApplication(app_id)) return true;
  const std::string subcode = client.getErrorSubCode();
  std::cerr << "ERROR: application " << app_id << " of " << cert_option;
  if (subcode == "velk:noSuchApplication")
    std::cerr << " is not registered at " << url_option;
  else if (subcode == "velk:permissionDenied")
    // The certificate did not reach the service as this application's: the
    // source would list no users to such a caller and a run would move nobody.
    std::cerr << " is an anonymous caller at " << url_option << ": " << why_anonymous(certificate);
  else  // the detail says why an unusable key or certificate failed
    std::cerr << " cannot act at " << url_option << ": " << client.getDetailedErrorMessage();
  std::cerr << std::endl;
  return false;
}

}  // namespace

bool check_applications(const mig_context& context) {
  const mig_options& options = context.options;
  // Both sides are checked, so that one run names every certificate to replace.
  const bool from_ok = check_application(options.velk_from_url, context.from_certificate,
                                         context.from_app_id, "--app-from-cert", "--velk-from-url");
  const bool to_ok = check_application(options.velk_to_url, context.to_certificate,
                                       context.to_app_id, "--app-to-cert", "--velk-to-url");
  return from_ok && to_ok;
}
