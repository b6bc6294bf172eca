/*
 * Checks that current_identity_outcome, called while an exception is being handled, gives each
 * listed identity exception class its own row and gives null for any other thrown value.
 * expect_own_row throws a default-made instance and checks the row it finds: it must equal
 * identity_outcome_of, carry the class name, and have a fault code starting "velk:" that no
 * earlier call used. Only invalid_credentials may set pause_first.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "base/outcomes.h"

namespace {

// It derives from ae_exception but has no row, so the lookup must not fall back to the base
// class's row.
class unlisted_outcome : public ae_exception {};

// The row current_identity_outcome finds while `thrown` is being handled.
template <typename Exception>
const identity_outcome* row_while_handling(const Exception& thrown) {
  try {
    // Throwing a copy puts it in flight, so the catch block sees it as the current exception.
    throw thrown;
  } catch (...) {
    return current_identity_outcome();
  }
}

template <typename Outcome>
void expect_own_row(const char* name, std::set<std::string>& fault_codes) {
  SCOPED_TRACE(name);
  const identity_outcome* row = row_while_handling(Outcome());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row, identity_outcome_of(Outcome()));
  EXPECT_STREQ(row->name, name);
  EXPECT_EQ(std::string(row->fault_code).rfind("velk:", 0), 0u) << row->fault_code;
  // The set is shared across all calls in the test, so a repeated code fails the insert.
  EXPECT_TRUE(fault_codes.insert(row->fault_code).second) << "fault code used twice";
  EXPECT_EQ(row->pause_first, std::string(name) == "invalid_credentials");
}

TEST(IdentityOutcomes, EachClassHasItsOwnRowAndNothingElseHasOne) {
  std::set<std::string> fault_codes;
  expect_own_row<failed_authentication>("failed_authentication", fault_codes);
  expect_own_row<permission_denied>("permission_denied", fault_codes);
  expect_own_row<no_such_user>("no_such_user", fault_codes);
  expect_own_row<invalid_credentials>("invalid_credentials", fault_codes);
  expect_own_row<invalid_parameter>("invalid_parameter", fault_codes);
  expect_own_row<no_such_session>("no_such_session", fault_codes);
  expect_own_row<no_such_application>("no_such_application", fault_codes);
  expect_own_row<duplicate_login>("duplicate_login", fault_codes);
  expect_own_row<duplicate_uid>("duplicate_uid", fault_codes);

  EXPECT_EQ(row_while_handling(unlisted_outcome()), nullptr);
  // A standard exception has no row even when its what() text is a row name.
  EXPECT_EQ(row_while_handling(std::runtime_error("no_such_user")), nullptr);
  EXPECT_EQ(row_while_handling(42), nullptr);
}

}  // namespace
