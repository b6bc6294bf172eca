// mirrane, the browser relay: served by the web server as a FastCGI responder
// or as a plain CGI program.

#include <unistd.h>

#include <string>

#include "base/context.h"
#include "base/database.h"
#include "fcgi/mirrane_protocol.h"
#include "fcgi/start.h"
#include "fcgi/startup.h"
#include "log.h"
#include "settings.h"

int main(int argc, char* argv[]) {
  return run_web_program(argc, argv, [](const settings& config) {
    log(LEVEL_INFO, boost::format("pid %1%. velk-1.0: relay started") % getpid());
    session_storage storage(config.user_timeout);
    // The relay issues no certificates and builds no relay address: it needs
    // neither the CA nor its own domain name and port.
    const std::string empty;
    kept_database kept(config.database_file);
    ae_context relay_context(config.database_file, storage, empty, empty, empty, &kept);
    mirrane_protocol protocol;
    protocol.set_context(&relay_context);
    start(protocol);
  });
}
