#ifndef VELK_BASE_EXCEPTIONS_H
#define VELK_BASE_EXCEPTIONS_H

// Expected outcomes of the identity operations. Deliberately not derived from
// std::exception: a handler for the standard exception must not swallow them.
// Thrown by value, caught by reference, each class by its own name.

class ae_exception {
 public:
  virtual ~ae_exception() {}
};

#define VELK_AE_EXCEPTION(name)     \
  class name : public ae_exception { \
   public:                           \
    name() {}                        \
    ~name() override {}              \
  }

VELK_AE_EXCEPTION(failed_authentication);
VELK_AE_EXCEPTION(permission_denied);
VELK_AE_EXCEPTION(no_such_user);
VELK_AE_EXCEPTION(invalid_credentials);
VELK_AE_EXCEPTION(invalid_parameter);
VELK_AE_EXCEPTION(no_such_session);
VELK_AE_EXCEPTION(no_such_application);
VELK_AE_EXCEPTION(duplicate_login);
VELK_AE_EXCEPTION(duplicate_uid);

#undef VELK_AE_EXCEPTION

#endif
