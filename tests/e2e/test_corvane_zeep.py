"""The SOAP service end to end over HTTPS through lighttpd, called by an
independent SOAP client (zeep) built from the description the service serves.
Applications prove themselves with the certificate the service issued them,
presented as their TLS client certificate."""

import os
import re
import unittest

import requests
import zeep
import zeep.exceptions
import zeep.transports

import soap_client
import velk_env


class ZeepClient(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = velk_env.Workspace()
        cls.addClassCleanup(cls.ws.remove)
        cls.dep = velk_env.Deployment(cls.ws.file("state"), velk_env.BIN, relay="fastcgi", soap=True,
                                      procs=2)
        cls.addClassCleanup(cls.dep.stop)
        cls.dep.start()
        cls.wsdl = cls.dep.service_url() + "?WSDL"

    def client(self, cert=None):
        """A zeep client; `cert` is (certificate file, key file) or None for an anonymous caller."""
        session = requests.Session()
        session.trust_env = False  # the machine's CA bundle variables would override `verify`
        session.verify = self.dep.server_crt
        session.cert = cert
        self.addCleanup(session.close)
        return zeep.Client(self.wsdl, transport=zeep.transports.Transport(session=session))

    def write_pair(self, name, pem):
        key, cert = soap_client.split_certificate(pem)
        return self.ws.write(name + ".crt", cert, 0o600), self.ws.write(name + ".key", key, 0o600)

    def test_application_logs_a_user_in_and_out(self):
        anonymous = self.client()
        registered = anonymous.service.registerApplication(
            name="zeep-app", displayName="Zeep app", version="1", capabilities="")
        app_id = registered.applicationId
        self.assertRegex(app_id, r"^[0-9a-f-]{36}$")
        app = self.client(self.write_pair("app", registered.certificate)).service

        user_id = app.createUser(login="zoe", password="s3cret")
        auth = app.authenticate(login="zoe", password="s3cret", baseUrl="https://app.test:8443/home")
        self.assertEqual(auth.userId, user_id)
        self.assertRegex(auth.sessionId, r"^https://app\.test:8443/[0-9a-f]{32}$")
        self.assertEqual(app.verifySession(sessionId=auth.sessionId), user_id)
        user = app.getUser(userId=user_id)
        self.assertEqual((user.login, user.applicationId), ("zoe", app_id))
        # Only the owner sees its users: the call really ran as the application.
        self.assertEqual([(u.userId, u.login) for u in app.listUsers()], [(user_id, "zoe")])

        app.closeSession(sessionId=auth.relayToken)
        with self.assertRaises(zeep.exceptions.Fault) as raised:
            app.verifySession(sessionId=auth.sessionId)
        self.assertEqual(raised.exception.code, "velk:noSuchSession")

        settings = anonymous.service.getSettings()
        self.assertEqual(settings.relayEndpointUrl, self.dep.relay_url())
        self.assertIn("sha1", settings.hashType)

    def test_callers_without_a_valid_certificate_are_anonymous(self):
        owner = self.client()
        registered = owner.service.registerApplication(name="a", displayName="a", version="1",
                                                       capabilities="")
        app = self.client(self.write_pair("owner", registered.certificate)).service
        app.createUser(login="yan", password="pw")

        # A certificate of another authority is dropped by the web server, not refused.
        other = self.ws.file("other-ca")
        velk_env.make_ca(other, cn="another CA")
        stranger = self.client((os.path.join(other, "ca.crt"), os.path.join(other, "ca.key"))).service
        for caller in (self.client().service, stranger):
            self.assertFalse(caller.listUsers())
            with self.assertRaises(zeep.exceptions.Fault) as raised:
                caller.createUser(login="zed", password="pw")
            self.assertEqual(raised.exception.code, "velk:permissionDenied")

    def test_description_names_this_endpoint(self):
        text = requests.Session()
        text.trust_env = False
        r = text.get(self.wsdl, verify=self.dep.server_crt)
        text.close()
        self.assertEqual(r.status_code, 200)
        self.assertRegex(r.text, re.escape('location="%s"' % self.dep.service_url()))


if __name__ == "__main__":
    unittest.main()
