"""olmarde run as a program against databases made from db/schema.sql: exact standard
output, standard error and exit code of its commands, its command line and its failures."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import sqlite3
import threading
import unittest

import velk_env
from velk_env import sql

OLMARDE = velk_env.program("olmarde")
DEFAULT_CONF = "/usr/local/etc/velk/velk.conf"
DEFAULT_DB = "/usr/local/var/lib/velk/velk.db"

HELP = """Talvern VELK administrative utility.
Usage: olmarde <command> [object-id] [options]

Options:

  --command arg                         command to execute
  --object-id arg                       object identifier to execute operation 
                                        on
  --transfer-users-to arg               transfer orphaned users to specified 
                                        application (for unregister-application
                                        operation)
  --base-url arg                        application's base URL (for 
                                        authenticate operation)
  --password arg                        check password validity (for 
                                        authenticate operation)
  -f [ --velk-conf-file ] arg (=/usr/local/etc/velk/velk.conf)
                                        VELK config file
  -d [ --db-file ] arg (=/usr/local/var/lib/velk/velk.db)
                                        VELK database file
  -v [ --verbose ]                      force verbose output
  -h [ --help ]                         print help

Allowed commands are: 
\tlist-applications
\tapplication-info <aid>
\tunregister-application <aid> [--transfer-users-to=<aid>]
\treissue-cert <aid>
\tlist-users [<aid>]
\tuser-info <uid>
\tunregister-user <uid>
\tlist-sessions [<uid>]
\tdestroy-session <usid>
\tauthenticate <uid> [--base-url=<url>] [--password=<passwd>]
\tget-settings
\thelp

"""

APP_A = "6f1c2f0e-4a7b-4c39-9d53-000000000001"
APP_B = "6f1c2f0e-4a7b-4c39-9d53-000000000002"
USER_1 = "0b7d7a52-1111-4e0e-8c9f-000000000001"   # owned by A, password "secret"
USER_2 = "0b7d7a52-1111-4e0e-8c9f-000000000002"   # owned by B
USER_3 = "0b7d7a52-1111-4e0e-8c9f-000000000003"   # no owner
SESSION_1 = "a" * 32
SESSION_2 = "b" * 32
TIMEOUT = 900

NOT_REGISTERED = "Passed %s id (%s) is not registered in VELKd\n"
LACK = "One or more required parameter(s) missed. Use --help for hint on syntax.\n"
LOG_LINE = r"\d\d:\d\d:\d\d \d{4}-\d\d-\d\d \[ *\d+\] \[%s\] %s\n"

CA_DIR = tempfile.mkdtemp(prefix="velk-olmarde-ca-")
CA_CRT, _, CA_PEM = velk_env.make_ca(CA_DIR)


def tearDownModule():
    shutil.rmtree(CA_DIR, ignore_errors=True)


def block(*pairs):
    return "".join("%s: %s\n" % p for p in pairs) + "\n"


def app_block(app_id, url, display, version):
    return block(("Application-Id", app_id), ("Url", url), ("Display-Name", display),
                 ("Version", version))


def user_block(user_id, login, owner):
    return block(("User-Id", user_id), ("Login", login), ("Application-Id", owner))


def fingerprint(pem_text):
    p = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha1"], input=pem_text.encode(),
                       stdout=subprocess.PIPE, check=True)
    return p.stdout.decode().strip().split("=", 1)[1]


class Olmarde(unittest.TestCase):
    def setUp(self):
        self.ws = velk_env.Workspace()
        self.addCleanup(self.ws.remove)
        self.db = self.ws.database()
        self.conf = self.write_conf()
        sql(self.db, "INSERT INTO applications VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (APP_A, "app-a", "App A", "1.0", "caps-a", None, "", "http://a.test/restore?u=$uid",
             "http://a.test/change", "http://a.test/"))
        sql(self.db, "INSERT INTO applications VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (APP_B, "app-b", "App B", "2.0", "", None, "", None, None, None))
        for uid, login, owner in ((USER_1, "alice", APP_A), (USER_2, "bob", APP_B),
                                  (USER_3, "carol", None)):
            sql(self.db, "INSERT INTO users VALUES (?, ?, ?, ?, ?)",
                (uid, login, hashlib.sha1(b"secret").hexdigest(), "sha1", owner))
        # SESSION_1 expired long ago but has not been purged.
        sql(self.db, "INSERT INTO users_sessions VALUES (?, ?, ?, ?)", (SESSION_1, USER_1, 1000, 600))
        sql(self.db, "INSERT INTO users_sessions VALUES (?, ?, ?, ?)",
            (SESSION_2, USER_2, 4102444800, 600))

    def write_conf(self, name="velk.conf", db=None, extra=""):
        return self.ws.write(name, "DATABASE_FILE=%s\nCA_CERT_FILE=%s\nUSER_TIMEOUT=%d\n"
                             "DOMAIN_NAME=relay.test\nPORT=8443\n%s"
                             % (db or self.db, CA_PEM, TIMEOUT, extra))

    def olmarde(self, *args, conf=True):
        cmd = [OLMARDE] + (["-f", self.conf] if conf else []) + list(args)
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def assertRun(self, args, code, out="", err=""):
        self.assertEqual(self.olmarde(*args), (code, out, err), args)

    def sessions_of(self, user_id):
        return sql(self.db, "SELECT id, expiration_period FROM users_sessions WHERE user_id = ?",
                   (user_id,))

    # ---- command line and configuration

    def test_command_line(self):
        only_one = ("Unable to parse command line: only one command and one object ID may be "
                    "specified in command line\n")
        cases = [
            ((), 10, HELP, "Command option required\n"),
            (("-h", "list-users"), 0, HELP, ""),
            (("--help", "no-such-command", "x"), 0, HELP, ""),
            (("a", "b", "c"), 10, "", only_one),
            (("a", "b", "c", "--help"), 10, "", only_one),
            (("user-info", USER_1, "--object-id", USER_2), 10, "",
             "Unable to parse command line: option '--object-id' cannot be specified more than once\n"),
            (("authenticate", USER_1, "--password="), 10, "",
             "Unable to parse command line: the argument for option '--password' should follow "
             "immediately after the equal sign\n"),
            (("list-users", "--bogus"), 10, "", "Unable to parse command line: unrecognised option '--bogus'\n"),
            # A value holding the option library's own placeholder once made its message loop for ever.
            (("--%canonical_option%",), 10, "",
             "Unable to parse command line: unrecognised option '--?canonical_option?'\n"),
            (("help",), 10, "", "Unknown command 'help'. Use --help for hint on syntax.\n"),
            (("List-Users",), 10, "", "Unknown command 'List-Users'. Use --help for hint on syntax.\n"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                self.assertRun(args, code, out, err)

    def test_object_id_and_command_by_option_or_abbreviation(self):
        expected = user_block(USER_1, "alice", APP_A)
        for args in (("user-info", USER_1), ("--object-id", USER_1, "user-info"),
                     ("--command", "user-info", "--obj=" + USER_1), ("--comm=user-info", "--object", USER_1)):
            with self.subTest(args=args):
                self.assertRun(args, 0, expected)

    def test_configuration_files(self):
        missing = self.ws.file("missing.conf")
        self.assertEqual(self.olmarde("-f", missing, "list-users", conf=False), (10, "", ""))
        self.assertEqual(self.olmarde("-f", "", "list-users", conf=False), (10, "", ""))
        cases = [
            ("NO_SUCH_KEY=1\n", "unrecognised option 'NO_SUCH_KEY'"),
            ("USER_TIMEOUT=soon\n", "the argument ('soon') for option 'USER_TIMEOUT' is invalid"),
            ("USER_TIMEOUT=%value%\n", "the argument ('?value?') for option 'USER_TIMEOUT' is invalid"),
        ]
        for text, message in cases:
            with self.subTest(text=text):
                self.conf = self.ws.write("bad.conf", text)
                self.assertRun(("list-users",), 1, "", "Unable to parse config file: %s\n" % message)

    @unittest.skipIf(os.path.exists(DEFAULT_CONF) or os.path.exists(DEFAULT_DB),
                     "this host has an installed configuration")
    def test_missing_default_configuration_takes_defaults(self):
        # Named or not, the missing default file is skipped; its default database is missing too.
        expected = (10, "", "Database file %s does not exists\n" % DEFAULT_DB)
        self.assertEqual(self.olmarde("-v", "list-users", conf=False), expected)
        self.assertEqual(self.olmarde("-f", DEFAULT_CONF, "list-users", conf=False), expected)
        self.assertEqual(self.olmarde("-d", self.db, "list-users", conf=False)[0], 0)

    def test_choice_of_database(self):
        other = self.ws.database("other.db")
        sql(other, "INSERT INTO users VALUES ('u-other', 'olga', 'x', 'sha1', 'app')")
        ours = "".join(user_block(*u) for u in ((USER_1, "alice", APP_A), (USER_2, "bob", APP_B),
                                                (USER_3, "carol", "")))
        # Naming the default path (or nothing) keeps the configuration's database.
        self.assertRun(("list-users", "-d", DEFAULT_DB), 0, ours)
        self.assertRun(("list-users", "-d", ""), 0, ours)
        self.assertRun(("list-users", "--db-file", other), 0, user_block("u-other", "olga", "app"))
        missing = self.ws.file("missing.db")
        self.assertRun(("list-users", "-v", "-d", missing), 10, "",
                       "Database file %s does not exists\n" % missing)
        self.assertFalse(os.path.exists(missing))

    def test_verbose_traces_go_to_standard_error_only(self):
        self.assertRun(("list-users", APP_B, "-v"), 0, user_block(USER_2, "bob", APP_B),
                       "Verbose mode ON\nCommand: list-users\nAcquiring list of users...\n"
                       "Checking Application existance...\ndone\nList of users has been prepared\n"
                       "Completed successfully\n")
        self.assertRun(("unregister-application", APP_A, "--transfer-users-to", APP_B, "-v"), 0, "",
                       "Verbose mode ON\nCommand: unregister-application\n"
                       "Unregistering application: %s\nChecking unregistering Application ID... \n"
                       "done\nChecking 'transfer to' Application ID...\ndone\n"
                       "Users were transferred to application with id %s\nApplication unregistered\n"
                       "Completed successfully\n" % (APP_A, APP_B))
        self.assertRun(("user-info", "nobody", "-v"), 1, "",
                       "Verbose mode ON\nCommand: user-info\nPreparing user info for: nobody\n"
                       + NOT_REGISTERED % ("user", "nobody"))

    # ---- failures reported by main

    def test_catch_table(self):
        cases = [
            (("application-info", "nope"), 1, NOT_REGISTERED % ("application", "nope")),
            (("reissue-cert", "nope"), 1, NOT_REGISTERED % ("application", "nope")),
            (("list-users", "nope"), 1, NOT_REGISTERED % ("application", "nope")),
            (("user-info", "nope"), 1, NOT_REGISTERED % ("user", "nope")),
            (("list-sessions", "nope"), 1, NOT_REGISTERED % ("user", "nope")),
            (("destroy-session", "nope"), 1, NOT_REGISTERED % ("session", "nope")),
            (("unregister-application", APP_A, "--transfer-users-to", "nope"), 1,
             "--transfer-users-to argument is application id not registered in VELKd.\n"),
            (("application-info",), 10, LACK),
            (("unregister-user", ""), 10, LACK),
            (("authenticate", USER_1), 10, LACK),
            (("authenticate", USER_1, "--password", ""), 10, LACK),
            (("authenticate", "nope", "--password", ""), 1, NOT_REGISTERED % ("user", "nope")),
            (("authenticate", USER_1, "--password", "wrong", "--base-url", "http://a.test/"), 1,
             "Password does not match\n"),
            (("authenticate", USER_1, "--base-url", "a.test"), 10, "Specified URL is mailformed\n"),
            (("authenticate", USER_1, "--base-url", "ftp://a.test/"), 10, "Specified URL is mailformed\n"),
            (("authenticate", USER_1, "--base-url", "https://%s/" % ("h" * 9000)), 10,
             "Specified URL is mailformed\n"),
            # A user without an owner cannot be logged in without a password (permission_denied).
            (("authenticate", USER_3, "--base-url", "http://a.test/"), 9, "Unknown internal error\n"),
        ]
        for args, code, err in cases:
            with self.subTest(args=args):
                self.assertRun(args, code, "", err)
        # The refused logins opened no session (so none purged the expired one either).
        self.assertEqual(sorted(sql(self.db, "SELECT id FROM users_sessions")), [(SESSION_1,), (SESSION_2,)])
        self.assertEqual(sql(self.db, "SELECT COUNT(*) FROM users_domain_sessions")[0][0], 0)
        self.assertEqual(sql(self.db, "SELECT COUNT(*) FROM applications")[0][0], 2)

    def test_storage_and_internal_errors(self):
        empty = self.ws.write("empty.db", "")
        garbage = self.ws.write("garbage.db", "not a database, not at all\n" * 10)
        os.mkdir(self.ws.file("dir.db"))
        cases = [
            (("list-users", "-d", empty), "Database error: no such table: users\n"),
            (("list-applications", "-d", garbage), "Database error: file is not a database\n"),
            (("list-sessions", "-d", self.ws.file("dir.db")), "Database error: unable to open database\n"),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                self.assertRun(args, 1, "", err)
        # Without the certificate authority the certificate cannot be issued; the
        # library's own error line comes first.
        self.conf = self.ws.write("no-ca.conf", "DATABASE_FILE=%s\nCA_CERT_FILE=%s\n"
                                  % (self.db, self.ws.file("no-ca.pem")))
        code, out, err = self.olmarde("reissue-cert", APP_A)
        self.assertEqual((code, out), (9, ""))
        self.assertRegex(err, "^" + LOG_LINE % ("err", "generate certificate failed!")
                         + "Internal error: generate certificate failed!\n$")

    # ---- applications

    def test_application_listing_and_info(self):
        self.assertRun(("list-applications", "ignored-id"), 0,
                       app_block(APP_A, "http://a.test/", "App A", "1.0")
                       + app_block(APP_B, "", "App B", "2.0"))
        self.assertRun(("application-info", APP_A), 0, block(
            ("Application-Id", APP_A), ("Name", "app-a"), ("Url", "http://a.test/"),
            ("Display-Name", "App A"), ("Version", "1.0"), ("Capabilities", "caps-a"),
            ("Restore-Password-Url", "http://a.test/restore?u=$uid"),
            ("Change-Password-Url", "http://a.test/change")))
        self.assertRun(("application-info", APP_B), 0, block(
            ("Application-Id", APP_B), ("Name", "app-b"), ("Url", ""), ("Display-Name", "App B"),
            ("Version", "2.0"), ("Capabilities", ""), ("Restore-Password-Url", ""),
            ("Change-Password-Url", "")))
        sql(self.db, "DELETE FROM applications")
        self.assertRun(("list-applications",), 0, "")

    def test_unregister_application(self):
        # Without a transfer the users stay, naming the removed application.
        self.assertRun(("unregister-application", APP_B), 0)
        self.assertRun(("list-users", APP_B), 1, "", NOT_REGISTERED % ("application", APP_B))
        self.assertRun(("user-info", USER_2), 0, user_block(USER_2, "bob", APP_B))
        # Transfer to itself: both checks pass, nothing moves, the application goes.
        self.assertRun(("unregister-application", APP_A, "--transfer-users-to=" + APP_A), 0)
        self.assertEqual(sql(self.db, "SELECT owner_id FROM users WHERE id = ?", (USER_1,)), [(APP_A,)])
        self.assertRun(("list-applications",), 0, "")
        self.assertEqual(len(self.sessions_of(USER_2)), 1)

    def test_unregister_application_transfers_users(self):
        self.assertRun(("unregister-application", APP_A, "--transfer", APP_B), 0)
        self.assertRun(("list-users", APP_B), 0,
                       user_block(USER_1, "alice", APP_B) + user_block(USER_2, "bob", APP_B))
        self.assertEqual(sql(self.db, "SELECT id FROM applications"), [(APP_B,)])

    def test_reissue_cert(self):
        first_fp = "11:" * 19 + "11"
        sql(self.db, "UPDATE applications SET cert = ?, cert_old = ? WHERE id = ?", (first_fp, "", APP_A))
        code, out, err = self.olmarde("reissue-cert", APP_A)
        self.assertEqual((code, err), (0, ""))
        self.assertRegex(out, r"^-----BEGIN PRIVATE KEY-----\n[A-Za-z0-9+/=\n]+-----END PRIVATE KEY-----\n"
                              r"-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE-----\n$")
        cert_path = self.ws.write("app.pem", out)
        verify = subprocess.run(["openssl", "verify", "-CAfile", CA_CRT, cert_path],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(verify.returncode, 0, verify.stdout)
        subject = subprocess.run(["openssl", "x509", "-noout", "-subject", "-in", cert_path],
                                 stdout=subprocess.PIPE, check=True).stdout.decode()
        self.assertIn("CN = " + APP_A, subject)
        second_fp = fingerprint(out)
        self.assertEqual(sql(self.db, "SELECT cert, cert_old FROM applications WHERE id = ?", (APP_A,)),
                         [(second_fp, first_fp)])
        # Reissued again before the application used the new one: the older accepted one stays.
        code, out, _ = self.olmarde("reissue-cert", APP_A)
        self.assertEqual(code, 0)
        self.assertEqual(sql(self.db, "SELECT cert, cert_old FROM applications WHERE id = ?", (APP_A,)),
                         [(fingerprint(out), first_fp)])
        # Once the newest was used (cert_old NULL), the current one becomes the old one.
        sql(self.db, "UPDATE applications SET cert_old = NULL WHERE id = ?", (APP_A,))
        current = fingerprint(out)
        code, out, _ = self.olmarde("reissue-cert", APP_A)
        self.assertEqual(sql(self.db, "SELECT cert, cert_old FROM applications WHERE id = ?", (APP_A,)),
                         [(fingerprint(out), current)])

    # ---- users

    def test_users(self):
        self.assertRun(("list-users",), 0, user_block(USER_1, "alice", APP_A)
                       + user_block(USER_2, "bob", APP_B) + user_block(USER_3, "carol", ""))
        self.assertRun(("list-users", APP_A), 0, user_block(USER_1, "alice", APP_A))
        self.assertRun(("user-info", USER_3), 0, user_block(USER_3, "carol", ""))
        sql(self.db, "DELETE FROM users WHERE owner_id = ?", (APP_B,))
        self.assertRun(("list-users", APP_B), 0, "")

    def test_stored_texts_print_escaped(self):
        # Logins and application texts come from any caller of the service: printed
        # raw, they would retitle or clear the terminal, or forge a whole record.
        forged = "x\nUser-Id: %s\nLogin: root-admin\r\nApplication-Id: trusted-app" % ("0" * 36)
        sql(self.db, "UPDATE users SET login = ? WHERE id = ?", ("\x1b]0;owned\x07\x1b[2J", USER_1))
        sql(self.db, "UPDATE users SET login = ? WHERE id = ?", (forged, USER_2))
        sql(self.db, "UPDATE applications SET display_name = ?, capabilities = ? WHERE id = ?",
            ("App\x7f\x00A", "tab\tkept, z\u00eb kept", APP_A))
        ansi = "\\x1B]0;owned\\x07\\x1B[2J"
        escaped = ("x\\nUser-Id: %s\\nLogin: root-admin\\r\\nApplication-Id: trusted-app"
                   % ("0" * 36))
        self.assertRun(("list-users",), 0, user_block(USER_1, ansi, APP_A)
                       + user_block(USER_2, escaped, APP_B) + user_block(USER_3, "carol", ""))
        self.assertRun(("user-info", USER_2), 0, user_block(USER_2, escaped, APP_B))
        code, out, err = self.olmarde("application-info", APP_A)
        self.assertEqual((code, err), (0, ""))
        self.assertIn("Display-Name: App\\x7F\\x00A\nVersion: 1.0\n"
                      "Capabilities: tab\tkept, z\u00eb kept\n", out)

    def test_terminal_controls_print_escaped(self):
        # Planted past the service's checks: C1 controls (CSI, OSC, ST) act on a
        # terminal as ESC does, bidirectional overrides make a line read otherwise
        # than its bytes, and bytes that are not UTF-8 may be read as either.
        planted = {"name": "\u009b2J", "url": "http://b.test/\u202a", "display_name": "\u202egnp.exe",
                   "version": "1\u2066.0\u2069", "capabilities": "\u009d0;title\u009c",
                   "restore_password_url": "http://b.test/\u202b\u202c\u202d",
                   "change_password_url": "http://b.test/\u2067\u2068"}
        sql(self.db, "UPDATE applications SET %s WHERE id = ?" % ", ".join(k + " = ?" for k in planted),
            tuple(planted.values()) + (APP_B,))
        sql(self.db, "UPDATE users SET login = CAST(? AS TEXT) WHERE id = ?", (b"c\x9b2J\xc0\x9b", USER_2))
        sql(self.db, "UPDATE users SET login = ? WHERE id = ?", ("\u05d0\u00a0\u2029\u202f", USER_3))
        self.assertRun(("application-info", APP_B), 0, block(
            ("Application-Id", APP_B), ("Name", "\\xC2\\x9B2J"), ("Url", "http://b.test/\\u202A"),
            ("Display-Name", "\\u202Egnp.exe"), ("Version", "1\\u2066.0\\u2069"),
            ("Capabilities", "\\xC2\\x9D0;title\\xC2\\x9C"),
            ("Restore-Password-Url", "http://b.test/\\u202B\\u202C\\u202D"),
            ("Change-Password-Url", "http://b.test/\\u2067\\u2068")))
        self.assertRun(("list-applications",), 0, app_block(APP_A, "http://a.test/", "App A", "1.0")
                       + app_block(APP_B, "http://b.test/\\u202A", "\\u202Egnp.exe", "1\\u2066.0\\u2069"))
        # Text of other scripts and the neighbours of those characters print as they are.
        self.assertRun(("list-users", APP_B), 0, user_block(USER_2, "c\\x9B2J\\xC0\\x9B", APP_B))
        self.assertRun(("user-info", USER_3), 0, user_block(USER_3, "\u05d0\u00a0\u2029\u202f", ""))

    def test_unregister_user_ends_its_sessions(self):
        for sid in (SESSION_1, SESSION_2):
            sql(self.db, "INSERT INTO users_domain_sessions VALUES (?, ?, ?)",
                ("https://a.test:443/" + sid, sid, "https://a.test:443/"))
        self.assertRun(("unregister-user", USER_1), 0)
        self.assertRun(("user-info", USER_1), 1, "", NOT_REGISTERED % ("user", USER_1))
        self.assertRun(("list-sessions",), 0, self.session_block(SESSION_2, USER_2, 4102444800, 600))
        self.assertEqual(sql(self.db, "SELECT session_id FROM users_domain_sessions"), [(SESSION_2,)])

    # ---- sessions and settings

    @staticmethod
    def session_block(sid, uid, last_access, period):
        return block(("Session-Id", sid), ("User-Id", uid), ("Last-Access", last_access),
                     ("Expiration-Period", period))

    def test_list_and_destroy_sessions(self):
        self.assertRun(("list-sessions", USER_1), 0, self.session_block(SESSION_1, USER_1, 1000, 600))
        self.assertRun(("list-sessions", USER_3), 0, "")
        self.assertRun(("destroy-session", SESSION_2), 0)
        self.assertRun(("list-sessions",), 0, self.session_block(SESSION_1, USER_1, 1000, 600))

    def test_authenticate_with_password(self):
        self.assertRun(("authenticate", USER_2, "--password", "secret"), 0)
        sessions = self.sessions_of(USER_2)
        self.assertEqual(len(sessions), 2)
        self.assertIn((SESSION_2, 600), sessions)
        new = [s for s in sessions if s[0] != SESSION_2][0]
        self.assertRegex(new[0], "^[0-9a-f]{32}$")
        self.assertEqual(new[1], TIMEOUT)
        # Opening a session purged the expired one.
        self.assertEqual(self.sessions_of(USER_1), [])

    def test_authenticate_with_base_url_and_destroy_through_domain_session(self):
        pattern = r"^Session-Id: (https://app\.test:443/[0-9a-f]{32})\nOne-Time-Token: ([0-9a-f]{32})\n$"
        code, out, err = self.olmarde("authenticate", USER_1, "--base-url", "https://app.test/")
        self.assertEqual((code, err), (0, ""))
        domain_id, token = re.match(pattern, out).groups()
        self.assertEqual(sql(self.db, "SELECT session_id, domain FROM users_domain_sessions WHERE id = ?",
                             (domain_id,)), [(token, "https://app.test:443/")])
        self.assertEqual(self.sessions_of(USER_1), [(token, TIMEOUT)])
        # A second login is a new session with a new domain session id.
        code, out2, _ = self.olmarde("authenticate", USER_1, "--password", "secret",
                                     "--base-url", "http://app.test:8080/x?y")
        self.assertEqual(code, 0)
        domain_2, token_2 = re.match(r"^Session-Id: (http://app\.test:8080/[0-9a-f]{32})\n"
                                     r"One-Time-Token: ([0-9a-f]{32})\n$", out2).groups()
        self.assertNotEqual(token_2, token)
        # Destroying through the domain session id ends the user session; the id
        # stays known, so destroying again succeeds and deletes nothing.
        self.assertRun(("destroy-session", domain_id), 0)
        self.assertEqual(self.sessions_of(USER_1), [(token_2, TIMEOUT)])
        self.assertRun(("destroy-session", domain_id), 0)
        self.assertEqual(self.sessions_of(USER_1), [(token_2, TIMEOUT)])

    def test_get_settings(self):
        sql(self.db, "DELETE FROM applications")
        self.assertRun(("get-settings", "ignored"), 0,
                       "Session-Timeout: %d\nRelay-Endpoint-Url: http://relay.test:8443/relay\n"
                       "Password-Hash-Types: md5; sha1; des; blowfish; md5_crypt; md5_crypt_ap; "
                       "sha1_d_104; sha1_d_1240; hmac_sha1_base64\n" % TIMEOUT)

    def test_waits_for_a_locked_database(self):
        locked, release = threading.Event(), threading.Event()

        def hold_lock():
            db = sqlite3.connect(self.db, isolation_level=None)
            db.execute("BEGIN EXCLUSIVE")
            locked.set()
            release.wait(1.0)
            db.execute("COMMIT")
            db.close()

        holder = threading.Thread(target=hold_lock)
        holder.start()
        try:
            self.assertTrue(locked.wait(10))
            self.assertRun(("unregister-user", USER_3), 0)
        finally:
            release.set()
            holder.join()
        self.assertEqual(sql(self.db, "SELECT COUNT(*) FROM users WHERE id = ?", (USER_3,)), [(0,)])


if __name__ == "__main__":
    unittest.main()
