#ifndef VELK_BASE_OUTCOMES_H
#define VELK_BASE_OUTCOMES_H

// The one list of the expected outcomes of the identity operations (the
// ae_exception classes of base/exceptions.h) with the way each front end
// reports them: the SOAP fault corvane answers with, and the message and exit
// code of olmarde where olmarde reports the outcome in its own words. A new
// outcome is its class in base/exceptions.h and one row in outcomes.cpp.

#include <typeinfo>

#include "base/exceptions.h"

struct identity_outcome {
  const std::type_info* type;  // the ae_exception class
  const char* name;            // the class's name ("no_such_user")
  const char* fault_code;      // SOAP fault subcode ("velk:noSuchUser")
  const char* fault_string;    // SOAP fault string
  bool pause_first;            // the fault waits out the pause that slows password guessing
  // olmarde's message, with the command's object id for "%1%", and its exit
  // code; null where olmarde takes the outcome for an unknown internal error.
  const char* admin_message;
  int admin_exit_code;
};

// The row of the class of `e`; null for a class the list does not hold.
const identity_outcome* identity_outcome_of(const ae_exception& e);

// The row of the exception being handled; null when it is no listed outcome.
// Call only inside a catch handler: it rethrows the current exception.
const identity_outcome* current_identity_outcome();

#endif
