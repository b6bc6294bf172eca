#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

#include "cert_utils.h"
#include "test_support.h"

using namespace testing_support;

namespace {

const std::string APP_ID = "6f1c2a8e-9b3d-4e7f-a1c5-0d2e4f6a8b9c";

struct issued {
  std::string cert, key;
};

issued issue(const std::string& name, const std::string& ca_pem) {
  issued out;
  if (gen_certificate(name, out.cert, out.key, &ca_pem) != 0)
    throw std::runtime_error("gen_certificate failed for " + name);
  return out;
}

// The first certificate block of a PEM text.
std::string cert_block(const std::string& pem) {
  const std::string end = "-----END CERTIFICATE-----\n";
  auto b = pem.find("-----BEGIN CERTIFICATE-----");
  return pem.substr(b, pem.find(end, b) + end.size() - b);
}

// Runs `openssl <args>`, standard error included in the output.
std::string openssl(const std::string& args, int* status = nullptr) {
  return run_command("openssl " + args + " 2>&1", status);
}

x509_ptr parse(const std::string& pem) { return extract_certificate(pem.c_str()); }

}  // namespace

TEST(CertUtils, IssuedCertificateHasTheClientProfile) {
  temp_dir dir;
  issued c = issue(APP_ID, test_ca_pem());
  std::string file = dir.file("app.crt");
  write_file(file, c.cert);

  int status = -1;
  std::string verified =
      openssl("verify -purpose sslclient -CAfile '" + test_ca_file() + "' '" + file + "'", &status);
  EXPECT_EQ(0, status) << verified;
  EXPECT_NE(std::string::npos, verified.find(": OK")) << verified;

  std::string text = openssl("x509 -noout -text -in '" + file + "'");
  for (const char* expected :
       {"Version: 3 (0x2)", "Signature Algorithm: sha256WithRSAEncryption",
        "Public-Key: (2048 bit)", "Exponent: 65537", "CA:FALSE",
        "Digital Signature, Key Encipherment", "TLS Web Client Authentication"})
    EXPECT_NE(std::string::npos, text.find(expected)) << expected << "\n" << text;
  EXPECT_NE(std::string::npos, text.find("Subject: CN = " + APP_ID + "\n")) << text;
  EXPECT_NE(std::string::npos, text.find("Issuer: CN = Velk Test CA\n")) << text;
  for (const char* absent : {"Netscape", "Certificate Sign", "CA:TRUE", "md5"})
    EXPECT_EQ(std::string::npos, text.find(absent)) << absent << "\n" << text;

  // Our reading of names and serial agrees with the openssl tool.
  std::string subject, issuer;
  long serial = get_certificate_names(c.cert, &subject, &issuer);
  EXPECT_EQ("/CN=" + APP_ID, subject);
  EXPECT_EQ("/CN=Velk Test CA", issuer);
  ASSERT_GT(serial, 0);
  std::string serial_line = openssl("x509 -noout -serial -in '" + file + "'");
  EXPECT_EQ(serial, std::stol(serial_line.substr(serial_line.find('=') + 1), nullptr, 16));

  // 3650 days starting now.
  x509_ptr x = parse(c.cert);
  ASSERT_TRUE(x);
  int days = -1, seconds = -1;
  ASSERT_TRUE(
      ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())));
  EXPECT_EQ(3650, days);
  EXPECT_EQ(0, seconds);
  time_t earliest = time(nullptr) - 60;
  EXPECT_GT(X509_cmp_time(X509_get0_notBefore(x.get()), &earliest), 0);
  EXPECT_EQ(1, check_certificate_time(c.cert));

  // The key is the certificate's own, unencrypted.
  EXPECT_EQ(0u, c.key.rfind("-----BEGIN PRIVATE KEY-----\n", 0));
  evp_pkey_ptr key = open_private_key(c.key.c_str());
  ASSERT_TRUE(key);
  EXPECT_EQ(1, X509_check_private_key(x.get(), key.get()));
}

TEST(CertUtils, FingerprintMatchesOpensslTool) {
  temp_dir dir;
  issued c = issue(APP_ID, test_ca_pem());
  write_file(dir.file("app.crt"), c.cert);
  std::string tool = openssl("x509 -noout -fingerprint -sha1 -in '" + dir.file("app.crt") + "'");
  ASSERT_NE(std::string::npos, tool.find("Fingerprint=")) << tool;
  tool = tool.substr(tool.find('=') + 1);
  tool.erase(tool.find_last_not_of("\r\n") + 1);

  std::string fp;
  ASSERT_EQ(0, get_certificate_fp(c.cert, fp));
  EXPECT_EQ(59u, fp.size());
  EXPECT_EQ(tool, fp);
  // The whole application text (key first) gives the same fingerprint.
  std::string again;
  ASSERT_EQ(0, get_certificate_fp(c.key + c.cert, again));
  EXPECT_EQ(fp, again);
}

TEST(CertUtils, VerifyAcceptsOnlyTheIssuingAuthority) {
  issued c = issue(APP_ID, test_ca_pem());
  EXPECT_EQ(1, verify_certificate(test_ca_pem(), c.cert));
  EXPECT_EQ(1, verify_certificate(test_ca_pem(), c.key + c.cert));
  EXPECT_EQ(0, verify_certificate(other_ca_pem(), c.cert));
  issued foreign = issue(APP_ID, other_ca_pem());
  EXPECT_EQ(0, verify_certificate(test_ca_pem(), foreign.cert));

  temp_dir dir;
  write_file(dir.file("foreign.crt"), foreign.cert);
  int status = 0;
  openssl("verify -CAfile '" + test_ca_file() + "' '" + dir.file("foreign.crt") + "'", &status);
  EXPECT_NE(0, status);

  // No readable certificate on either side.
  const std::string no_cert[] = {"", "garbage", c.key,
                                 "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
  for (const std::string& text : no_cert) {
    EXPECT_EQ(-1, verify_certificate(text, c.cert)) << text;
    EXPECT_EQ(-1, verify_certificate(test_ca_pem(), text)) << text;
  }
}

TEST(CertUtils, AuthorityTextForms) {
  const std::string ca = test_ca_pem();
  const std::string ca_cert = cert_block(ca);
  std::string ca_key = ca;
  ca_key.erase(ca.find(ca_cert), ca_cert.size());
  struct {
    std::string text;
    int result;
  } cases[] = {{ca_cert + ca_key, 0}, {ca_key + ca_cert, 0}, {ca_cert, -1}, {ca_key, -1}, {"", -1},
               {"not a pem text", -1}};
  for (const auto& t : cases) {
    std::string cert = "unchanged", key = "unchanged";
    EXPECT_EQ(t.result, gen_certificate(APP_ID, cert, key, &t.text)) << t.text;
    if (t.result == 0) {
      EXPECT_EQ(1, verify_certificate(ca, cert));
    } else {
      EXPECT_EQ("unchanged", cert);
      EXPECT_EQ("unchanged", key);
    }
  }
}

TEST(CertUtils, SelfSignedWhenNoAuthorityGiven) {
  std::string cert, key;
  ASSERT_EQ(0, gen_certificate(APP_ID, cert, key, nullptr));
  std::string subject, issuer;
  EXPECT_GT(get_certificate_names(cert, &subject, &issuer), 0);
  EXPECT_EQ("/CN=" + APP_ID, subject);
  EXPECT_EQ(subject, issuer);
  EXPECT_EQ(1, verify_certificate(cert, cert));
  EXPECT_EQ(0, verify_certificate(test_ca_pem(), cert));
}

TEST(CertUtils, EachCertificateIsNew) {
  issued a = issue(APP_ID, test_ca_pem()), b = issue(APP_ID, test_ca_pem());
  std::string fa, fb;
  ASSERT_EQ(0, get_certificate_fp(a.cert, fa));
  ASSERT_EQ(0, get_certificate_fp(b.cert, fb));
  EXPECT_NE(fa, fb);
  EXPECT_NE(a.key, b.key);
  EXPECT_NE(get_certificate_names(a.cert, nullptr, nullptr),
            get_certificate_names(b.cert, nullptr, nullptr));
}

TEST(CertUtils, AppIdFromCertificate) {
  issued c = issue(APP_ID, test_ca_pem());
  EXPECT_EQ(APP_ID, get_app_id_from_cert(c.cert));
  EXPECT_EQ(APP_ID, get_app_id_from_cert(c.key + c.cert));

  // The id ends at the next entry; a subject without a common name names nobody.
  x509_ptr more, no_cn;
  ASSERT_EQ(0, keygen(("CN=" + APP_ID + "|O=more").c_str(), nullptr, &more, nullptr));
  ASSERT_EQ(0, keygen("O=nobody", nullptr, &no_cn, nullptr));
  openssl_text more_pem, no_cn_pem;
  ASSERT_GT(write_certificate(more.get(), &more_pem), 0);
  ASSERT_GT(write_certificate(no_cn.get(), &no_cn_pem), 0);
  EXPECT_EQ(APP_ID, get_app_id_from_cert(more_pem.get()));

  for (const std::string& text :
       {std::string(), std::string("garbage"), c.key, std::string(no_cn_pem.get())}) {
    try {
      get_app_id_from_cert(text);
      ADD_FAILURE() << "no exception for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ("get certificate name", e.what());
    }
  }
}

// Serials other tools issue (159 bits from `openssl x509 -req`), or that do not
// fit a long at all, must not make the certificate unreadable.
TEST(CertUtils, AnySerialNumberIsRead) {
  struct {
    const char* serial_hex;
    long result;
  } cases[] = {
      {"5A0F3C9E1B2D4F6071829304A5B6C7D8E9F00112", 0},  // 159 bits
      {"8000000000000000", 0},                          // 64 bits: beyond a long
      {"-1", 0},
      {"-2A", 0},
      {"7FFFFFFFFFFFFFFF", 0x7FFFFFFFFFFFFFFFL},
      {"2A", 42},
      {"0", 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.serial_hex);
    const std::string cert = certificate_with_serial(APP_ID, t.serial_hex);
    std::string subject, issuer;
    EXPECT_EQ(t.result, get_certificate_names(cert, &subject, &issuer));
    EXPECT_EQ("/CN=" + APP_ID, subject);
    EXPECT_EQ("/CN=Velk Test CA", issuer);
    EXPECT_EQ(APP_ID, get_app_id_from_cert(cert));
    EXPECT_EQ(1, verify_certificate(test_ca_pem(), cert));
    std::string fp;
    EXPECT_EQ(0, get_certificate_fp(cert, fp));
  }
  EXPECT_EQ(0ul, ERR_peek_error());

  // The serial really is the long one the tool shows.
  temp_dir dir;
  write_file(dir.file("long.crt"), certificate_with_serial(APP_ID, cases[0].serial_hex));
  EXPECT_EQ(std::string("serial=") + cases[0].serial_hex + "\n",
            openssl("x509 -noout -serial -in '" + dir.file("long.crt") + "'"));
}

TEST(CertUtils, OverlongAndGarbageTextsFailCleanly) {
  // Name limit: 252 characters fit the subject, 253 do not.
  std::string cert = "unchanged", key = "unchanged";
  const std::string& ca = test_ca_pem();
  EXPECT_EQ(-1, gen_certificate(std::string(253, 'a'), cert, key, &ca));
  EXPECT_EQ(-1, gen_certificate(std::string("app\0id", 6), cert, key, &ca));
  EXPECT_EQ("unchanged", cert);
  EXPECT_EQ("unchanged", key);
  ASSERT_EQ(0, gen_certificate(std::string(252, 'a'), cert, key, &ca));
  EXPECT_EQ(std::string(252, 'a'), get_app_id_from_cert(cert));

  // Caller buffers too small for the result are left as they were.
  char small_cert[64] = "x", big_key[8192] = "y";
  EXPECT_EQ(-1, gen_certificate_("id", small_cert, sizeof small_cert, big_key, sizeof big_key,
                                 ca.c_str()));
  EXPECT_STREQ("x", small_cert);
  EXPECT_STREQ("y", big_key);
  char fp[60];
  EXPECT_EQ(-1, get_certificate_fp_(cert.c_str(), fp, 59));
  EXPECT_EQ(0, get_certificate_fp_(cert.c_str(), fp, 60));

  // A subject longer than the 1024-byte name buffer.
  std::string long_subject = "CN=long";
  for (int i = 0; i < 6; ++i) long_subject += "|OU=" + std::string(200, 'a' + i);
  x509_ptr long_cert;
  ASSERT_EQ(0, keygen(long_subject.c_str(), nullptr, &long_cert, nullptr));
  openssl_text long_pem;
  ASSERT_GT(write_certificate(long_cert.get(), &long_pem), 0);
  std::string subject = "unchanged";
  EXPECT_EQ(-1, get_certificate_names(long_pem.get(), &subject, nullptr));
  EXPECT_EQ("unchanged", subject);
  EXPECT_THROW(get_app_id_from_cert(long_pem.get()), std::runtime_error);
  std::string big(4096, '\0');
  EXPECT_GT(get_certificate_names_(long_pem.get(), &big[0], big.size(), nullptr, 0), 0);
  EXPECT_EQ(0u, big.find("/CN=long/OU=aaa"));

  // Large garbage everywhere: failure results, no stale OpenSSL errors left behind.
  ERR_clear_error();
  const std::string junk = "-----BEGIN CERTIFICATE-----\n" + std::string(1 << 20, 'A') + "\n";
  std::string out = "unchanged";
  EXPECT_EQ(-1, get_certificate_fp(junk, out));
  EXPECT_EQ(-1, get_certificate_names(junk, &out, &out));
  EXPECT_EQ(-1, verify_certificate(junk, junk));
  EXPECT_EQ(-1, check_certificate_time(junk));
  EXPECT_EQ(-1, gen_certificate("id", out, out, &junk));
  EXPECT_EQ("unchanged", out);
  EXPECT_EQ(0ul, ERR_peek_error());
}

TEST(CertUtils, SubjectTextsAndStringTypes) {
  struct {
    const char* subject;
    int result;
    const char* oneline;
  } cases[] = {
      {"CN=a|O=b\r\nOU=c||", 0, "/CN=a/O=b/OU=c"},
      {"CN=x=y", 0, "/CN=x=y"},
      {"CN", -1, nullptr},
      {"CN=a|nosuchname=b", -1, nullptr},
      {"unstructuredName=\xC3\xA9", -1, nullptr},  // T61 text refused there
  };
  for (const auto& t : cases) {
    evp_pkey_ptr key;
    x509_req_ptr request;
    ASSERT_EQ(t.result, keygen(t.subject, &key, nullptr, &request)) << t.subject;
    if (t.result != 0) {
      EXPECT_FALSE(key);
      EXPECT_FALSE(request);
      continue;
    }
    openssl_text line(X509_NAME_oneline(X509_REQ_get_subject_name(request.get()), nullptr, 0));
    EXPECT_STREQ(t.oneline, line.get());
    EXPECT_EQ(NID_sha256WithRSAEncryption, X509_REQ_get_signature_nid(request.get()));
    EXPECT_EQ(1, X509_REQ_verify(request.get(), key.get()));
  }

  struct {
    int nid, chosen, result, type;
  } types[] = {
      {NID_pkcs9_emailAddress, V_ASN1_PRINTABLESTRING, 1, V_ASN1_IA5STRING},
      {NID_commonName, V_ASN1_IA5STRING, 1, V_ASN1_T61STRING},
      {NID_commonName, V_ASN1_PRINTABLESTRING, 1, V_ASN1_PRINTABLESTRING},
      {NID_pkcs9_challengePassword, V_ASN1_IA5STRING, 1, V_ASN1_T61STRING},
      {NID_pkcs9_unstructuredName, V_ASN1_PRINTABLESTRING, 1, V_ASN1_IA5STRING},
      {NID_pkcs9_unstructuredName, V_ASN1_T61STRING, 0, V_ASN1_T61STRING},
      {NID_organizationName, V_ASN1_IA5STRING, 1, V_ASN1_IA5STRING},
  };
  for (const auto& t : types) {
    int type = t.chosen;
    EXPECT_EQ(t.result, req_fix_data(t.nid, &type)) << t.nid;
    EXPECT_EQ(t.type, type) << t.nid;
  }

  const unsigned char bytes[] = {0x0a, 0xff, 0x00};
  EXPECT_STREQ("0A:FF:00", dotted_hex(bytes, 3).get());
  EXPECT_FALSE(dotted_hex(bytes, 0));
}

namespace {

// An `openssl s_server` on 127.0.0.1 demanding a client certificate from the
// test CA; stopped on destruction.
class tls_server {
 public:
  explicit tls_server(const temp_dir& dir) {
    std::string ca_cert = dir.file("ca.crt");
    write_file(ca_cert, cert_block(test_ca_pem()));
    std::string accept = "127.0.0.1:" + std::to_string(port()), log = dir.file("s_server.log");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDONLY),
          out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
             test_ca_file().c_str(), "-key", test_ca_file().c_str(), "-Verify", "1", "-CAfile",
             ca_cert.c_str(), "-verify_return_error", "-www", static_cast<char*>(nullptr));
      _exit(127);
    }
    wait_until_listening();
  }
  ~tls_server() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  tls_server(const tls_server&) = delete;
  tls_server& operator=(const tls_server&) = delete;
  int port() const { return reserved_.number(); }

 private:
  void wait_until_listening() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("s_server exited at start-up");
      }
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("s_server did not start listening");
  }
  reserved_port reserved_;
  pid_t pid_ = -1;
};

// Fetches the server's status page presenting `c` as client certificate.
std::string fetch_with(const temp_dir& dir, int port, const issued& c) {
  write_file(dir.file("client.crt"), c.cert);
  write_file(dir.file("client.key"), c.key);
  return run_command(
      "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -quiet -connect "
      "127.0.0.1:" +
      std::to_string(port) + " -cert '" + dir.file("client.crt") + "' -key '" +
      dir.file("client.key") + "' 2>&1");
}

}  // namespace

TEST(CertUtils, IssuedCertificateWorksAsTlsClientCertificate) {
  temp_dir dir;
  tls_server server(dir);
  std::string ok = fetch_with(dir, server.port(), issue(APP_ID, test_ca_pem()));
  EXPECT_NE(std::string::npos, ok.find("HTTP/1.0 200 ok")) << ok;
  std::string refused = fetch_with(dir, server.port(), issue(APP_ID, other_ca_pem()));
  EXPECT_EQ(std::string::npos, refused.find("HTTP/1.0 200 ok")) << refused;
  EXPECT_NE(std::string::npos, refused.find("unknown ca")) << refused;
}
