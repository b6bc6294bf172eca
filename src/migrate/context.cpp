/*
 * Fills a mig_context from its options: reads the 'from' and then the 'to' certificate file, then
 * extracts each application id from its text, logging each step when verbose.
 */
#include <boost/format.hpp>

#include "cert_utils.h"
#include "migrate/map.h"
#include "migrate/options.h"

void mig_context::load() {
  log_v(options, "Checking certificates...");
  log_v(options, "Loading 'from' application certificate");
  // An unreadable file throws here, so both files are read before any id is extracted, and no id
  // is ever taken from an empty text.
  from_certificate = load_cert_from_file(options.app_from_cert);
  log_v(options, "'from' application certificate loaded");
  log_v(options, "Loading 'to' application certificate");
  to_certificate = load_cert_from_file(options.app_to_cert);
  log_v(options, "'to' application certificate loaded");
  // Only the certificate is read here; the private key matters once a client is built.
  log_v(options, "Extracting 'from' application identity");
  from_app_id = get_app_id_from_cert(from_certificate);
  log_v(options, boost::format("'from' application identity extracted: %s") % from_app_id);
  log_v(options, "Extracting 'to' application identity");
  to_app_id = get_app_id_from_cert(to_certificate);
  log_v(options, boost::format("'to' application identity extracted: %s") % to_app_id);
  log_v(options, "done\n");
}
