/*
 * Finds how an expected outcome is reported by matching its exact dynamic class against a fixed
 * table. identity_outcome_of scans the rows, and current_identity_outcome rethrows the exception
 * being handled to reach it.
 */
#include "base/outcomes.h"

namespace {

// Rows are compared by exact type, so a class derived from a listed one matches no row.
const identity_outcome outcomes[] = {
    {&typeid(failed_authentication), "failed_authentication", "velk:FailedAuthentication",
     "Supplied application id/SSL certificate do not match any registered application", false,
     nullptr, 0},
    {&typeid(permission_denied), "permission_denied", "velk:permissionDenied",
     "No permission to execute this action", false, nullptr, 0},
    {&typeid(no_such_user), "no_such_user", "velk:noSuchUser", "Supplied user id is not registered",
     false, "Passed user id (%1%) is not registered in VELKd", 1},
    {&typeid(invalid_credentials), "invalid_credentials", "velk:invalidCredentials",
     "Supplied user id/password do not match any registered user", true,
     "Password does not match", 1},
    {&typeid(invalid_parameter), "invalid_parameter", "velk:invalidParameter",
     "Supplied parameter(s) incorrect", false, nullptr, 0},
    {&typeid(no_such_session), "no_such_session", "velk:noSuchSession",
     "Supplied session id is invalid or expired", false, nullptr, 0},
    {&typeid(no_such_application), "no_such_application", "velk:noSuchApplication",
     "Supplied application id is not registered", false, nullptr, 0},
    {&typeid(duplicate_login), "duplicate_login", "velk:duplicateLogin",
     "Supplied login is already registered", false, nullptr, 0},
    {&typeid(duplicate_uid), "duplicate_uid", "velk:duplicateUserId",
     "Supplied userId is already registered", false, nullptr, 0},
};

}  // namespace

const identity_outcome* identity_outcome_of(const ae_exception& e) {
  // typeid of a polymorphic reference gives the dynamic class, so a no_such_user caught as
  // ae_exception still finds its row.
  for (const identity_outcome& outcome : outcomes)
    if (typeid(e) == *outcome.type) return &outcome;
  return nullptr;
}

const identity_outcome* current_identity_outcome() {
  try {
    // With no exception being handled, this bare rethrow calls std::terminate.
    throw;
  } catch (const ae_exception& e) {
    return identity_outcome_of(e);
  } catch (...) {
    // Anything not derived from ae_exception, such as std::runtime_error, has no row.
    return nullptr;
  }
}
