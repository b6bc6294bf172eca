// Interface definition of the velk SOAP service, in soapcpp2 notation.
//
// soapcpp2 turns this file into the serializers, the server dispatcher, the
// client proxy and the WSDL the service serves; nothing it writes is kept in
// the source tree. Conventions of the notation used below:
//  - `velk__x` names map to XML `velk:x`; a single `_` inside a type name
//    becomes `-` (velk__users_list is `velk:users-list`).
//  - A qualified member (`velk__login`) refers to the global element
//    `velk:login`; an unprefixed member (`login`) is a local, unqualified one.
//  - A pointer member is optional and left out when null; `nullptr` after a
//    member also makes it nillable. A std::vector member may repeat.
//  - `typedef T _velk__x` declares the global element `velk:x` of type T: the
//    responses declared that way are typed by their named complex types,
//    every other response element has an anonymous type of its own.

//gsoap velk service name: velk
//gsoap velk service style: document
//gsoap velk service encoding: literal
//gsoap velk service namespace: http://velk.example.org/schemas/velk/1
//gsoap velk service location: http://localhost/
//gsoap velk service documentation: gSOAP 2.7.8c generated service definition
//gsoap velk schema namespace: http://velk.example.org/schemas/velk/1
//gsoap velk schema elementForm: unqualified
//gsoap velk schema attributeForm: unqualified

#include <vector>
template <class T> class std::vector;

// Named complex types.

class velk__registerApplicationResponse {
 public:
  std::string velk__applicationId;
  std::string velk__certificate;  // private key PEM, then certificate PEM
};

class velk__applications_list {
 public:
  std::vector<std::string> velk__item;  // one application id each
};

class velk__listApplicationsResponse {
 public:
  velk__applications_list velk__applicationsList;
};

class velk__updateApplicationResponse {
 public:
  std::string *velk__certificate;  // present when a new certificate was issued
};

class velk__getApplicationResponse {
 public:
  std::string velk__name;
  std::string velk__displayName;
  std::string velk__version;
  std::string velk__capabilities;
  std::string *velk__restorePasswordUrl;
  std::string *velk__changePasswordUrl;
  std::string *velk__url;
};

class velk__userId_login {
 public:
  std::string velk__userId;
  std::string velk__login;
};

class velk__users_list {
 public:
  std::vector<velk__userId_login> velk__userIdLogin;
};

class velk__listUsersResponse {
 public:
  velk__users_list velk__usersList;
};

class velk__authenticateResponse {
 public:
  std::string *velk__relayToken;
  std::string *velk__sessionId;
  std::string *velk__userId;
};

typedef velk__registerApplicationResponse _velk__registerApplicationResponse;
typedef velk__listApplicationsResponse _velk__listApplicationsResponse;
typedef velk__updateApplicationResponse _velk__updateApplicationResponse;
typedef velk__getApplicationResponse _velk__getApplicationResponse;
typedef velk__listUsersResponse _velk__listUsersResponse;
typedef velk__authenticateResponse _velk__authenticateResponse;

// Operations, in the order the service description lists them.

int velk__registerApplication(
    std::string velk__name, std::string velk__displayName, std::string velk__version,
    std::string velk__capabilities, std::string *velk__restorePasswordUrl,
    std::string *velk__changePasswordUrl, std::string *velk__url,
    _velk__registerApplicationResponse &velk__registerApplicationResponse_);

int velk__listApplications(_velk__listApplicationsResponse &velk__listApplicationsResponse_);

int velk__updateApplication(
    std::string velk__applicationId, std::string *velk__name, std::string *velk__displayName,
    std::string *velk__version, std::string *velk__capabilities,
    std::string *velk__restorePasswordUrl, std::string *velk__changePasswordUrl,
    std::string *velk__url, std::string *velk__certificate,
    _velk__updateApplicationResponse &velk__updateApplicationResponse_);

int velk__getApplication(std::string velk__applicationId, _velk__getApplicationResponse &velk__getApplicationResponse_);

int velk__unregisterApplication(std::string velk__applicationId,
    struct velk__unregisterApplicationResponse { } &result);

int velk__createUser(std::string velk__login, std::string velk__password,
    std::string *velk__passwordHashType, std::string *velk__userId,
    struct velk__createUserResponse { std::string velk__userId; } &result);

int velk__duplicateUser(std::string velk__userId, std::string login,
    struct velk__duplicateUserResponse { std::string velk__userId; } &result);

int velk__deleteUser(std::string velk__userId, struct velk__deleteUserResponse { } &result);

int velk__getUser(std::string velk__userId,
    struct velk__getUserResponse { std::string velk__login; std::string velk__applicationId; } &result);

int velk__getUserId(std::string velk__login,
    struct velk__getUserIdResponse { std::string velk__userId; } &result);

int velk__getUserPassword(std::string velk__userId,
    struct velk__getUserPasswordResponse {
      std::string velk__passwordHash;
      std::string velk__passwordHashType;
    } &result);

int velk__changeLogin(std::string velk__userId, std::string velk__login,
    struct velk__changeLoginResponse { } &result);

int velk__changePassword(std::string velk__userId, std::string *velk__oldPassword,
    std::string velk__newPassword, std::string *velk__newPasswordHashType,
    struct velk__changePasswordResponse { } &result);

int velk__transferOwnership(std::string velk__userId, std::string velk__applicationId,
    struct velk__transferOwnershipResponse { } &result);

int velk__listUsers(_velk__listUsersResponse &velk__listUsersResponse_);

int velk__getRestorePasswordUrl(std::string *login nullptr, std::string *userId nullptr,
    struct velk__getRestorePasswordUrlResponse { std::string *velk__url; } &result);

int velk__getChangePasswordUrl(std::string velk__userId,
    struct velk__getChangePasswordUrlResponse { std::string *velk__url; } &result);

int velk__authenticate(std::string *velk__login, std::string *velk__userId,
    std::string *velk__password, std::string *velk__baseUrl,
    _velk__authenticateResponse &velk__authenticateResponse_);

int velk__verifySession(std::string velk__sessionId, std::string &velk__userId);

int velk__closeSession(std::string velk__sessionId,
    struct velk__closeSessionResponse { } &result);

int velk__getSettings(
    struct velk__getSettingsResponse {
      int velk__usersSessionsTimeout;  // seconds
      std::string velk__relayEndpointUrl;
      std::vector<std::string> velk__hashType;
    } &result);
