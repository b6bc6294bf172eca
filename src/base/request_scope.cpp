/*
 * Builds a request_scope in one of two ways. The first constructor opens the connection and builds
 * the context on it, over the caller's request and response texts. The second hands the scope's
 * own empty strings to the first.
 */
#include "base/request_scope.h"

// connection_ is built before context_ because context_ is constructed on *connection_. Member
// declaration order, not the order of this list, is what guarantees that.
request_scope::request_scope(const std::string& database_file, session_storage& storage,
                             const std::string& ca_certificate, const std::string& domain_name,
                             std::string& request_body, std::string& response_body,
                             const std::string& port, kept_database* kept,
                             const time_source& clock)
    : connection_(open_database(database_file, kept)),
      context_(*connection_, storage, ca_certificate, domain_name, request_body, response_body,
               port, clock) {}

// The two own_*_body_ strings are declared before connection_ and context_. The delegated
// constructor therefore default-constructs them before context_ binds references to them.
request_scope::request_scope(const std::string& database_file, session_storage& storage,
                             const std::string& ca_certificate, const std::string& domain_name,
                             const std::string& port, kept_database* kept,
                             const time_source& clock)
    : request_scope(database_file, storage, ca_certificate, domain_name, own_request_body_,
                    own_response_body_, port, kept, clock) {}
