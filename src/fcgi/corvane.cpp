// corvane, the SOAP service: served by the web server as a FastCGI responder
// or as a plain CGI program.

#include <unistd.h>

#include <string>

#include "base/context.h"
#include "base/database.h"
#include "cert_utils.h"
#include "fcgi/corvane_protocol.h"
#include "fcgi/start.h"
#include "fcgi/startup.h"
#include "log.h"
#include "settings.h"

// The settings callback builds every object the service uses as a local, so all of them stay alive
// until start returns.
int main(int argc, char* argv[]) {
  return run_web_program(argc, argv, [](const settings& config) {
    log(LEVEL_INFO, boost::format("pid %1%. velk-1.0: soap started") % getpid());
    log(LEVEL_INFO, boost::format("Using domain name %1%") % config.domain_name);
    const std::string domain_name = config.domain_name;
    session_storage storage(config.user_timeout);
    const std::string ca_certificate = read_ca_file(config.ca_cert_file);
    kept_database kept(config.database_file);
    ae_context service_context(config.database_file, storage, domain_name, ca_certificate,
                               config.port, &kept);
    // The protocol keeps a pointer to service_context, so the context is set before start and must
    // outlive all serving.
    corvane_protocol protocol;
    protocol.set_context(&service_context);
    start(protocol);
  });
}
