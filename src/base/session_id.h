#ifndef VELK_BASE_SESSION_ID_H
#define VELK_BASE_SESSION_ID_H

// User sessions: opening one for a user, verifying (and extending) it, closing
// it, purging expired ones, and binding a session to an application's origin.
//
// A session id is 32 lowercase hex characters and never holds a colon. A domain
// session id is an origin ("scheme://host:port/") followed by a fresh session id,
// so it always holds one; wherever a session id is accepted, an id with a colon
// is first resolved to the session it stands for.
//
// Times are seconds since the epoch as signed 64-bit integers, and "now" is what
// the context's clock says. A session is valid while last_access +
// expiration_period is at or after now.

#include <stdexcept>
#include <string>

#include <boost/optional.hpp>

#include "base/context.h"

// Number of random bytes in a session id.
const int session_id_length = 16;

// A new session id from the cryptographic generator.
// Throws std::runtime_error when the generator fails.
std::string generate_session_id();

// Deletes every session whose expiry lies before now; writes only when there is one.
void cleanup_expired_sessions(context& ctx);

// Opens a session and returns its id. Exactly one of `login` and `user_id` must
// be given (invalid_parameter otherwise). With a password the password must
// match (invalid_credentials); without one the caller must own the user
// (no_such_user, permission_denied). Purges expired sessions afterwards.
std::string authenticate(context& ctx, const boost::optional<std::string>& login,
                         const boost::optional<std::string>& user_id,
                         const boost::optional<std::string>& password);

// A login for an application's base URL: the new session's id (the relay token)
// and its domain session id for the base URL's origin.
struct base_url_session {
  std::string session_id;
  std::string domain_session_id;
};

// A base URL that origin_of refuses (malformed, or naming no host), with its message.
class unusable_base_url : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// authenticate, then get_or_create_domain_session_id for the origin of
// `base_url`. The base URL is checked after the credentials and before the
// session is opened, so a refused one leaves no session behind: over
// max_url_length bytes, with an origin over it, or one is_bounded_url refuses
// for its host or port, is invalid_parameter; one
// origin_of refuses is unusable_base_url (`no_host_message` when it names no host).
// The new session binds this one origin only, far below max_domain_sessions.
base_url_session authenticate_for_base_url(context& ctx, const boost::optional<std::string>& login,
                                           const boost::optional<std::string>& user_id,
                                           const boost::optional<std::string>& password,
                                           const std::string& base_url, const char* no_host_message);

// The id of the user with this login, or "" when the login is unknown.
std::string get_user_id_by_login(context& ctx, const boost::optional<std::string>& login);

// The domain session id bound to (session, domain), if one was made.
boost::optional<std::string> get_domain_session_id(context& ctx, const std::string& session_id,
                                                   const std::string& domain);

// The most domain sessions one session may hold. A group of applications has a
// handful of origins, a few more where an application answers on several hosts
// or ports: 500 is far above that. Without a bound one logged-in caller could
// add a row with every request for as long as it keeps its session in use
// (":443", ":0443" and ":00443" are three origins).
const int max_domain_sessions = 500;

// A new origin refused because its session already holds max_domain_sessions;
// nothing was stored.
class too_many_domain_sessions : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The domain session id of (session, domain), made on first use; a pair bound
// before is only read, whatever the number of the session's domain sessions. The
// session itself is not checked: callers pass one they have just created or
// verified. A new pair for a session that holds max_domain_sessions already is
// too_many_domain_sessions; the count and the insert are one statement, so
// processes binding the same session at once never take it past the bound.
std::string get_or_create_domain_session_id(context& ctx, const std::string& session_id,
                                            const std::string& domain);

// Checks a session and moves its expiry to now + its period (a session already
// verified within this second is not written again); returns its user id.
// `local` takes the id as a plain session id even when it holds a colon (the
// relay's own cookie). An unknown or expired session is no_such_session; an
// expired one is deleted.
std::string verify_session(context& ctx, const std::string& id, bool local);

// Ends a session, named by its id or by any of its domain session ids. Closing an
// unknown session is not an error.
void close_session(context& ctx, const std::string& id);

#endif
