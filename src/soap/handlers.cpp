// The operation handlers the generated dispatcher calls: thin adapters from
// request elements to one identity operation and from its result to the
// response record. They check nothing of their own and catch nothing: the
// request server turns exceptions into faults.

#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "soapH.h"

#include "base/applications.h"
#include "base/password.h"
#include "base/session_id.h"
#include "base/users.h"
#include "soap/soap_server.h"
#include "utils.h"

namespace {

// An absent element is not the same as an empty one.
boost::optional<std::string> opt(const std::string* element) {
  // A null pointer becomes none, while a pointer to an empty string stays an empty string.
  if (!element) return boost::none;
  return *element;
}

// A response text in the engine's per-request memory.
std::string* engine_string(struct soap* engine, const std::string& text) {
  // The text is copied into a string the engine allocates, so the response can still point at it
  // after the handler returns.
  std::string* s = soap_new_std__string(engine);
  *s = text;
  return s;
}

std::string* engine_string(struct soap* engine, const boost::optional<std::string>& text) {
  // An absent value gives a null pointer, so the optional response element is left out rather than
  // sent empty.
  return text ? engine_string(engine, *text) : nullptr;
}

}  // namespace

int velk__registerApplication(struct soap* soap, std::string name, std::string displayName,
                              std::string version, std::string capabilities,
                              std::string* restorePasswordUrl, std::string* changePasswordUrl,
                              std::string* url, velk__registerApplicationResponse& result) {
  // Only the three URLs are optional; name, display name, version and capabilities are passed as
  // given.
  const register_application_result r =
      register_application(request_context(soap), name, displayName, version, capabilities,
                           opt(restorePasswordUrl), opt(changePasswordUrl), opt(url));
  result.velk__applicationId = r.app_id;
  result.velk__certificate = r.certificate;
  return SOAP_OK;
}

int velk__listApplications(struct soap* soap, velk__listApplicationsResponse& result) {
  // The response list is filled straight from the result of list_applications.
  result.velk__applicationsList.velk__item = list_applications(request_context(soap));
  return SOAP_OK;
}

int velk__updateApplication(struct soap* soap, std::string applicationId, std::string* name,
                            std::string* displayName, std::string* version,
                            std::string* capabilities, std::string* restorePasswordUrl,
                            std::string* changePasswordUrl, std::string* url,
                            std::string* certificate, velk__updateApplicationResponse& result) {
  // Name, display name, version and capabilities go on as the raw element pointers, while the URLs
  // and the certificate go on as optionals.
  const update_application_result r = update_application(
      request_context(soap), applicationId, name, displayName, version, capabilities,
      opt(restorePasswordUrl), opt(changePasswordUrl), opt(url), opt(certificate));
  // The certificate element is sent only when update_application returned one.
  result.velk__certificate = engine_string(soap, r.certificate);
  return SOAP_OK;
}

int velk__getApplication(struct soap* soap, std::string applicationId,
                         velk__getApplicationResponse& result) {
  const get_application_result r = get_application(request_context(soap), applicationId);
  result.velk__name = r.name;
  result.velk__displayName = r.display_name;
  result.velk__version = r.version;
  result.velk__capabilities = r.capabilities;
  // Each URL the application lacks becomes a missing element, not an empty one.
  result.velk__restorePasswordUrl = engine_string(soap, r.restore_password_url);
  result.velk__changePasswordUrl = engine_string(soap, r.change_password_url);
  result.velk__url = engine_string(soap, r.url);
  return SOAP_OK;
}

int velk__unregisterApplication(struct soap* soap, std::string applicationId,
                                velk__unregisterApplicationResponse&) {
  // The response record has no fields, so SOAP_OK is the whole answer.
  unregister_application(request_context(soap), applicationId);
  return SOAP_OK;
}

int velk__createUser(struct soap* soap, std::string login, std::string password,
                     std::string* passwordHashType, std::string* userId,
                     velk__createUserResponse& result) {
  // The arguments are reordered for create_user: login, the optional chosen user id, the password,
  // then its optional hash type.
  result.velk__userId =
      create_user(request_context(soap), login, opt(userId), password, opt(passwordHashType));
  return SOAP_OK;
}

int velk__duplicateUser(struct soap* soap, std::string userId, std::string login,
                        velk__duplicateUserResponse& result) {
  result.velk__userId = duplicate_user(request_context(soap), userId, login);
  return SOAP_OK;
}

int velk__deleteUser(struct soap* soap, std::string userId, velk__deleteUserResponse&) {
  delete_user(request_context(soap), userId);
  return SOAP_OK;
}

int velk__getUser(struct soap* soap, std::string userId, velk__getUserResponse& result) {
  const get_user_result r = get_user(request_context(soap), userId);
  // The owning application's id is sent as applicationId.
  result.velk__login = r.login;
  result.velk__applicationId = r.owner_id;
  return SOAP_OK;
}

int velk__getUserId(struct soap* soap, std::string login, velk__getUserIdResponse& result) {
  result.velk__userId = get_user_id(request_context(soap), login);
  return SOAP_OK;
}

int velk__getUserPassword(struct soap* soap, std::string userId,
                          velk__getUserPasswordResponse& result) {
  // Sends the stored hash together with its hash type, as get_user_password returns them.
  const passwd_hash r = get_user_password(request_context(soap), userId);
  result.velk__passwordHash = r.password;
  result.velk__passwordHashType = r.password_hash_type;
  return SOAP_OK;
}

int velk__changeLogin(struct soap* soap, std::string userId, std::string login,
                      velk__changeLoginResponse&) {
  change_login(request_context(soap), userId, login);
  return SOAP_OK;
}

int velk__changePassword(struct soap* soap, std::string userId, std::string* oldPassword,
                         std::string newPassword, std::string* newPasswordHashType,
                         velk__changePasswordResponse&) {
  // The old password and the new hash type may both be missing from the request and pass on as
  // optionals.
  change_password(request_context(soap), userId, opt(oldPassword), newPassword,
                  opt(newPasswordHashType));
  return SOAP_OK;
}

int velk__transferOwnership(struct soap* soap, std::string userId, std::string applicationId,
                            velk__transferOwnershipResponse&) {
  transfer_ownership(request_context(soap), userId, applicationId);
  return SOAP_OK;
}

int velk__listUsers(struct soap* soap, velk__listUsersResponse& result) {
  // Writes into the response's own vector: each user gets an element appended and then filled,
  // keeping the order list_users gives.
  std::vector<velk__userId_login>& list = result.velk__usersList.velk__userIdLogin;
  for (const user_id_login& user : list_users(request_context(soap))) {
    list.emplace_back();
    list.back().velk__userId = user.id;
    list.back().velk__login = user.login;
  }
  return SOAP_OK;
}

int velk__getRestorePasswordUrl(struct soap* soap, std::string* login, std::string* userId,
                                velk__getRestorePasswordUrlResponse& result) {
  // The user may be named by login, by userId or by both; its url element is left out when no URL
  // comes back.
  result.velk__url = engine_string(
      soap, get_restore_password_url(request_context(soap), opt(login), opt(userId)));
  return SOAP_OK;
}

int velk__getChangePasswordUrl(struct soap* soap, std::string userId,
                               velk__getChangePasswordUrlResponse& result) {
  result.velk__url = engine_string(soap, get_change_password_url(request_context(soap), userId));
  return SOAP_OK;
}

int velk__authenticate(struct soap* soap, std::string* login, std::string* userId,
                       std::string* password, std::string* baseUrl,
                       velk__authenticateResponse& result) {
  ::context& ctx = request_context(soap);
  // With a baseUrl the call opens a session and returns the relay token and the domain session id;
  // without one it only checks the credentials and neither session element is filled.
  if (baseUrl) {
    const base_url_session session = authenticate_for_base_url(
        ctx, opt(login), opt(userId), opt(password), *baseUrl, "Absolute path is required in baseUrl");
    result.velk__relayToken = engine_string(soap, session.session_id);
    result.velk__sessionId = engine_string(soap, session.domain_session_id);
  } else {
    authenticate(ctx, opt(login), opt(userId), opt(password));
  }
  // A userId given in the request is echoed back; otherwise the id is looked up by login, which
  // only happens once the authentication call above has returned.
  result.velk__userId =
      engine_string(soap, userId ? *userId : get_user_id_by_login(ctx, opt(login)));
  return SOAP_OK;
}

int velk__verifySession(struct soap* soap, std::string sessionId, std::string& userId) {
  // The id is written straight into the output parameter; this operation has no response record.
  userId = verify_session(request_context(soap), sessionId, false);
  return SOAP_OK;
}

int velk__closeSession(struct soap* soap, std::string sessionId, velk__closeSessionResponse&) {
  close_session(request_context(soap), sessionId);
  return SOAP_OK;
}

int velk__getSettings(struct soap* soap, velk__getSettingsResponse& result) {
  ::context& ctx = request_context(soap);
  // The session timeout comes from the storage held by the request context, while the relay URL
  // and the list of hash types are computed on each call.
  result.velk__usersSessionsTimeout = ctx.storage.users_sessions_timeout;
  result.velk__relayEndpointUrl = get_relay_url(ctx);
  result.velk__hashType = list_hashtypes();
  return SOAP_OK;
}
