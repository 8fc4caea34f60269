// The box API client against the simulated box over real HTTP on loopback.
#include "box/box_api.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/netutil.h"
#include "support/settings.h"
#include "tests/testsupport/child_process.h"
#include "tests/testsupport/fixtures.h"
#include "tools/peers/simbox_api.h"

namespace {

using Json = peers::SimBoxApi::Json;

// Calls the box API functions against a simulated box that counts logins and requests per path, so
// the tests can tell a cached token from a new login and a retry from a single try. The token
// cache and the settings are shared by the whole process, which is why the fixtures clear the
// cache before a test begins. Further tests cover the overview, which needs no token, the lenient
// JSON readers on their own, and a Python server that shares no code with the simulated box.
constexpr const char* kApiPassword = "api-pass-for-tests";

class BoxApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::Settings s;
    // The functions that log in by themselves take the password from the settings, so it has to
    // match the one given to the box below.
    s.boxApiPassword = kApiPassword;
    support::setSettings(s);
    // A port number may come back in a later test; tokens of an earlier box must not.
    box::clearTokenCache();
    sim.setPassword(kApiPassword);
    ASSERT_FALSE(sim.start(testsupport::loopbackHost(1) + ":0"));
    addr = sim.addr();
  }

  peers::SimBoxApi sim;
  std::string addr;
};

TEST_F(BoxApiTest, LoginSendsAdminAndPasswordAsJson) {
  box::TokenResult ok = box::LoginGetToken(addr, kApiPassword);
  ASSERT_FALSE(ok.err) << ok.err.str();
  EXPECT_FALSE(ok.token.empty());
  EXPECT_EQ(sim.lastContentType("/api/token"), "application/json");
  box::Json sent = box::Json::parse(sim.lastLoginBody());
  // Compared as parsed JSON, so spacing in the request does not matter.
  EXPECT_EQ(sent, (box::Json{{"username", "admin"}, {"password", kApiPassword}}));

  box::TokenResult bad = box::LoginGetToken(addr, "wrong");
  EXPECT_TRUE(bad.err);
  EXPECT_EQ(bad.err.text, "username or password error");
  // Counts accepted logins: the wrong password reached the box but added nothing.
  EXPECT_EQ(sim.logins(), 1);
}

TEST_F(BoxApiTest, TokenIsCachedPerExactAddressText) {
  ASSERT_FALSE(box::getToken(addr).err);
  ASSERT_FALSE(box::getToken(addr).err);
  // The first call logged in and the second was served from the cache.
  EXPECT_EQ(sim.logins(), 1);

  // The same box under another address text is another cache entry.
  std::string other = "http://" + addr;
  box::TokenResult t = box::getToken(other);
  ASSERT_FALSE(t.err) << t.err.str();
  EXPECT_EQ(sim.logins(), 2);
  ASSERT_FALSE(box::GetIppConfig(other).err);
  ASSERT_FALSE(box::GetIppConfig(addr).err);
  EXPECT_EQ(sim.logins(), 2);
  EXPECT_EQ(sim.lastToken("/api/service/ipp/config"), box::getToken(addr).token);
}

TEST_F(BoxApiTest, ExpiredTokenIsRenewedOnce) {
  ASSERT_FALSE(box::getToken(addr).err);
  std::string first = box::getToken(addr).token;
  // The box answers the next request as expired although the token is the one it gave out.
  sim.expireNextRequests(1);

  box::VusbPortResult r = box::GetVusbPort(addr);
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(r.port, 17625);
  EXPECT_EQ(sim.logins(), 2);
  // The path was asked twice: once with the refused token and, after a second login, once with the
  // new one.
  EXPECT_EQ(sim.requests("/api/modules"), 2);
  std::string renewed = box::getToken(addr).token;
  EXPECT_NE(renewed, first);
  // The renewed token was both sent with the repeated request and put into the cache in place of
  // the old one.
  EXPECT_EQ(sim.lastToken("/api/modules"), renewed);

  // Later requests reuse the renewed token.
  ASSERT_FALSE(box::GetIppConfig(addr).err);
  EXPECT_EQ(sim.logins(), 2);
  EXPECT_EQ(sim.lastToken("/api/service/ipp/config"), renewed);
}

TEST_F(BoxApiTest, SecondExpiryIsReturnedWithoutThirdAttempt) {
  // The cache is empty here, so the course is login, expired, second login, expired, and then the
  // error goes to the caller: two logins and two requests.
  sim.expireNextRequests(2);
  box::IppConfigResult r = box::GetIppConfig(addr);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.err.text, "token expired");
  // A failed call leaves the result fields at false and 0, whatever went before.
  EXPECT_FALSE(r.enabled);
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(sim.logins(), 2);
  EXPECT_EQ(sim.requests("/api/service/ipp/config"), 2);
}

TEST_F(BoxApiTest, FailedLoginIsTheRequestErrorAndCachesNothing) {
  sim.setPassword("the box changed it");
  box::ApiResult r = box::DeviceRequestWithToken("GET", addr, "/api/modules");
  EXPECT_EQ(r.err.text, "username or password error");
  // Without a token the request itself is never sent.
  EXPECT_EQ(sim.requests("/api/modules"), 0);

  sim.setPassword(kApiPassword);
  // The same call works once the passwords agree again, so the earlier failure left nothing behind
  // that blocks a new login.
  r = box::DeviceRequestWithToken("GET", addr, "/api/modules");
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_EQ(sim.logins(), 1);
  EXPECT_EQ(r.data, box::Json::parse(R"({"vhusbd":true,"ipp":true})"));
  // body holds the full envelope as received, while data is just the value inside it.
  EXPECT_NE(r.body.find(R"("code":200)"), std::string::npos);
}

TEST_F(BoxApiTest, VusbPortFollowsTheModulesFlag) {
  struct Case {
    const char* modules;
    const char* config;
    int port;
    // How many config requests the case should cause: with the flag false or absent the port is 0
    // and the second request is saved.
    int configRequests;
  };
  // The flag counts as set when it is true, 1 or the text "1". The port may be a number or text,
  // and a missing one reads as 0 without being an error.
  const Case cases[] = {
      {R"({"vhusbd":true})", R"({"config":{"TCPPort":17625}})", 17625, 1},
      {R"({"vhusbd":"1"})", R"({"config":{"TCPPort":"7575"}})", 7575, 1},
      {R"({"vhusbd":1})", R"({"config":{}})", 0, 1},
      {R"({"vhusbd":false})", R"({"config":{"TCPPort":17625}})", 0, 0},
      {R"({"ipp":true})", R"({"config":{"TCPPort":17625}})", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modules);
    int before = sim.requests("/api/service/vhusbd/config");
    sim.setModules(Json::parse(c.modules));
    sim.setVhusbdConfig(Json::parse(c.config));
    box::VusbPortResult r = box::GetVusbPort(addr);
    ASSERT_FALSE(r.err) << r.err.str();
    EXPECT_EQ(r.port, c.port);
    // The box's counter runs on through the loop, so the difference belongs to this case alone.
    EXPECT_EQ(sim.requests("/api/service/vhusbd/config") - before, c.configRequests);
  }
}

TEST_F(BoxApiTest, IppEnabledOnlyForTheTextOne) {
  struct Case {
    const char* data;
    bool enabled;
    int port;
  };
  // The value is compared in its text form: the number 1 reads as "1" and passes, while true reads
  // as "true" and does not. The port is read even when the service is off, and "x631" gives 0.
  const Case cases[] = {
      {R"({"enabled":1,"config":{"port":631}})", true, 631},
      {R"({"enabled":"1","config":{"port":"632"}})", true, 632},
      {R"({"enabled":true,"config":{"port":631}})", false, 631},
      {R"({"enabled":"true","config":{"port":631}})", false, 631},
      {R"({"enabled":0,"config":{"port":631}})", false, 631},
      {R"({"config":{"port":"x631"}})", false, 0},
      {R"({})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    sim.setIppConfig(Json::parse(c.data));
    box::IppConfigResult r = box::GetIppConfig(addr);
    ASSERT_FALSE(r.err) << r.err.str();
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_EQ(r.port, c.port);
  }
}

TEST_F(BoxApiTest, ReplyThatIsNotJsonIsAnErrorWithItsText) {
  peers::HttpResponse html;
  html.body = "<html>busy</html>";
  sim.setRawReply("/api/overview", html);
  box::DeviceOverview ov = box::GetDeviceOverview(addr);
  EXPECT_TRUE(ov.err);
  // The error carries the reply's text, so whatever the box sent instead of JSON stays visible to
  // the caller.
  EXPECT_EQ(ov.err.text, "<html>busy</html>");
  EXPECT_TRUE(ov.usb.empty());

  sim.setRawReply("/api/service/ipp/config", html);
  box::IppConfigResult ipp = box::GetIppConfig(addr);
  EXPECT_EQ(ipp.err.text, "<html>busy</html>");
  EXPECT_EQ(sim.requests("/api/service/ipp/config"), 1);  // not retried
}

TEST_F(BoxApiTest, OverviewErrorCodeGivesItsMsg) {
  peers::HttpResponse r;
  // The data looks usable on purpose: with a code other than 200 neither the USB list nor the body
  // may be filled from it.
  r.body = R"({"code":500,"msg":"system busy","data":{"usb":{"usb1":{"port":"9100"}}}})";
  sim.setRawReply("/api/overview", r);
  box::DeviceOverview ov = box::GetDeviceOverview(addr);
  EXPECT_EQ(ov.err.text, "system busy");
  EXPECT_TRUE(ov.usb.empty());
  EXPECT_TRUE(ov.body.empty());
}

TEST_F(BoxApiTest, OversizedRepliesFailAsTooLarge) {
  // A valid overview with 2 MiB of USB entries: more than any box sends.
  peers::HttpResponse big;
  // 2 << 20 is 2097152 letters, twice the 1 MiB a reply may have, inside an envelope that would
  // otherwise parse.
  big.body = R"({"code":200,"msg":"","data":{"usb":{"usb1":{"product":")" +
             std::string(2 << 20, 'p') + R"("}}}})";
  sim.setRawReply("/api/overview", big);
  box::DeviceOverview ov = box::GetDeviceOverview(addr);
  ASSERT_TRUE(ov.err);
  // The message is cut to 200 characters because an error text can be an entire reply.
  EXPECT_NE(ov.err.text.find("reply too large"), std::string::npos) << ov.err.text.substr(0, 200);
  EXPECT_TRUE(ov.usb.empty());
  EXPECT_TRUE(ov.body.empty());
  // The same for a request with a token.
  sim.setRawReply("/api/service/ipp/config", big);
  box::IppConfigResult ipp = box::GetIppConfig(addr);
  EXPECT_NE(ipp.err.text.find("reply too large"), std::string::npos) << ipp.err.text.substr(0, 200);
}

TEST_F(BoxApiTest, DeeplyNestedRepliesAreRefusedNotRecursedInto) {
  struct Case {
    size_t depth;  // arrays nested inside "data"
    bool accepted;
  };
  // The envelope and its data object add two levels around the arrays: 100 makes 102 and is
  // accepted, 127 makes 129 and is refused. The last case is deep enough to exhaust the stack of a
  // reader that calls itself for each level.
  for (const Case c : {Case{100, true}, Case{127, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.depth);
    peers::HttpResponse r;
    // One body serves both calls. The text "1" in enabled makes the printing service read as on,
    // so enabled is true exactly when the reply was accepted.
    r.body = R"({"code":200,"msg":"","data":{"enabled":"1","x":)" + std::string(c.depth, '[') +
             std::string(c.depth, ']') + "}}";
    sim.setRawReply("/api/service/ipp/config", r);
    box::IppConfigResult ipp = box::GetIppConfig(addr);
    EXPECT_EQ(!ipp.err, c.accepted) << ipp.err.text.substr(0, 200);
    EXPECT_EQ(ipp.enabled, c.accepted);
    sim.setRawReply("/api/overview", r);
    box::DeviceOverview ov = box::GetDeviceOverview(addr);
    EXPECT_EQ(!ov.err, c.accepted);
  }
}

TEST_F(BoxApiTest, UnknownPathGetsAnHttpAnswer) {
  // Uses a bare HTTP client, because the box API functions would hide the status behind an
  // envelope error.
  support::HttpClient client;
  support::HttpRequest req;
  req.url = "http://" + addr + "/api/404";
  req.timeout = std::chrono::milliseconds(5000);
  support::HttpResponse resp = client.send(req);
  ASSERT_FALSE(resp.err) << resp.err.str();
  EXPECT_EQ(resp.status, 404);
}

TEST_F(BoxApiTest, ConcurrentCallersAllSucceed) {
  std::vector<std::thread> threads;
  // Atomic since six threads may add to it at the same moment.
  std::atomic<int> failures{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        if (box::GetIppConfig(addr).err) ++failures;
      }
    });
  }
  // The threads hold references to this test's locals, so they must end before those are read for
  // the result or go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(sim.logins(), 1);
  // The threads may find the cache empty at the same time and log in once each, but the 30 calls
  // must not cause more logins than that.
  EXPECT_LE(sim.logins(), 6);
}

// ---- Overview ---------------------------------------------------------------------

// The interface match needs the address without a port, so this box listens on port
// 80 of an address of this process (tests run as root in CI; skipped otherwise).
class OverviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No password is set in this fixture, as the overview is fetched without logging in.
    box::clearTokenCache();
    ip = testsupport::loopbackHost(80);
    // A start that returns an error means the port could not be taken. A skip in SetUp also keeps
    // the test body from running.
    if (sim.start(ip + ":80")) GTEST_SKIP() << "cannot listen on " << ip << ":80";
  }
  peers::SimBoxApi sim;
  std::string ip;
};

TEST_F(OverviewTest, InterfacesAndUsbPortsInReplyOrder) {
  // Two entries carry this box's address, and lan comes before br0, so the first match in reply
  // order is the one reported. The wan entry has another address and is passed over.
  Json ifaces = Json::object();
  ifaces["wan"] = peers::SimBoxApi::interfaceEntry("198.51.100.7", "AA:00:00:00:00:01", "dhcp");
  ifaces["lan"] = peers::SimBoxApi::interfaceEntry(ip, "AA:00:00:00:00:02", "static");
  ifaces["br0"] = peers::SimBoxApi::interfaceEntry(ip, "AA:00:00:00:00:03", "bridge");
  sim.setInterfaces(ifaces);
  Json usb = Json::object();
  // usb3 is put in before usb1 so that sorting by key would show up as a wrong order below.
  usb["usb3"] = peers::SimBoxApi::usbPrinter(9102, "04b8", "0e28", "EPSON", "L3150");
  usb["usb1"] = peers::SimBoxApi::usbPrinter(9100, "03f0", "2b17", "HP", "LaserJet");
  // Mixes types deliberately: a number for the port, text for the printer flag and a number for
  // the vendor, which comes out as the text "1234".
  usb["usbX"] = Json{{"port", 9101}, {"isPrinter", "true"}, {"idVendor", 1234}};
  usb["u"] = Json{{"port", "n/a"}, {"isPrinter", 0}};
  sim.setUsb(usb);
  sim.setBaseinfo({{"software", "V3.4.0"}, {"memery", "256M"}});

  box::DeviceOverview ov = box::GetDeviceOverview(ip);
  ASSERT_FALSE(ov.err) << ov.err.str();
  EXPECT_EQ(ov.ifaceName, "lan");
  EXPECT_EQ(ov.macaddr, "AA:00:00:00:00:02");
  EXPECT_EQ(ov.proto, "static");
  EXPECT_EQ(ov.software, "V3.4.0");
  // Fields without a member of their own, like this one with its odd spelling, can still be
  // reached through the body.
  EXPECT_EQ(box::Json::parse(ov.body)["data"]["baseinfo"]["memery"], "256M");
  EXPECT_EQ(sim.logins(), 0);  // the overview needs no token

  ASSERT_EQ(ov.usb.size(), 4u);
  // The number is what follows "usb" in the key, so usb3 gives 3.
  EXPECT_EQ(ov.usb[0].PortUSB, 3);
  EXPECT_EQ(ov.usb[0].Port910n, 9102);
  EXPECT_EQ(ov.usb[0].VID, "04b8");
  EXPECT_EQ(ov.usb[0].PID, "0e28");
  EXPECT_EQ(ov.usb[0].Manufacturer, "EPSON");
  EXPECT_EQ(ov.usb[0].Product, "L3150");
  EXPECT_EQ(ov.usb[0].Ieee1284, "MFG:EPSON;MDL:L3150;CMD:PCL;");
  EXPECT_TRUE(ov.usb[0].IsPrinter);
  EXPECT_EQ(ov.usb[0].RawJson, usb["usb3"].dump());
  EXPECT_EQ(ov.usb[1].PortUSB, 1);
  EXPECT_EQ(ov.usb[1].Port910n, 9100);
  EXPECT_EQ(ov.usb[2].PortUSB, 0);  // "X" is not a number; the entry is still listed
  EXPECT_EQ(ov.usb[2].Port910n, 9101);
  EXPECT_TRUE(ov.usb[2].IsPrinter);
  EXPECT_EQ(ov.usb[2].VID, "1234");
  EXPECT_EQ(ov.usb[3].PortUSB, 0);  // key shorter than the prefix
  EXPECT_EQ(ov.usb[3].Port910n, 0);
  EXPECT_FALSE(ov.usb[3].IsPrinter);

  // With the port in the address text no interface matches.
  box::DeviceOverview withPort = box::GetDeviceOverview(ip + ":80");
  ASSERT_FALSE(withPort.err) << withPort.err.str();
  EXPECT_EQ(withPort.ifaceName, "");
  EXPECT_EQ(withPort.macaddr, "");
  // Only the interface fields depend on the address text; the USB list is the same as before.
  EXPECT_EQ(withPort.usb.size(), 4u);
}

TEST_F(OverviewTest, EntryTextIsKeptAsWritten) {
  peers::HttpResponse r;
  // Spacing, a line break and an escaped letter are written so that parsing and printing again
  // would change them. RawJson must therefore be a cut from the received text.
  r.body =
      "{ \"code\": 200, \"msg\": \"\", \"data\": {\n"
      "  \"usb\": { \"usb2\" : { \"port\" : \"9101\",\n    \"product\": \"caf\\u00e9\" } ,"
      " \"usb1\":{\"port\":9100}},\n"
      "  \"interface\": {}, \"baseinfo\": {\"software\": 7}}}";
  sim.setRawReply("/api/overview", r);
  box::DeviceOverview ov = box::GetDeviceOverview(ip);
  ASSERT_FALSE(ov.err) << ov.err.str();
  ASSERT_EQ(ov.usb.size(), 2u);
  EXPECT_EQ(ov.usb[0].RawJson, "{ \"port\" : \"9101\",\n    \"product\": \"caf\\u00e9\" }");
  // The decoded field holds the letter as two UTF-8 bytes, while RawJson above keeps the escape.
  EXPECT_EQ(ov.usb[0].Product, "caf\xc3\xa9");
  EXPECT_EQ(ov.usb[0].PortUSB, 2);
  EXPECT_EQ(ov.usb[1].RawJson, "{\"port\":9100}");
  EXPECT_EQ(ov.usb[1].Port910n, 9100);
  // A number where text is expected is taken over in its written form.
  EXPECT_EQ(ov.software, "7");
  EXPECT_EQ(ov.body, r.body);
}

// ---- Tolerant reading ---------------------------------------------------------------

TEST(JsonReadTest, TolerantValues) {
  struct Case {
    const char* json;  // value of "v"; nullptr: key absent
    const char* text;
    long long integer;
    bool boolean;
  };
  // Text is an integer only if the whole of it is one, with an optional sign: "+7" gives 7, but "
  // 7" and "7a" give 0. A fraction loses its decimals, so 2.75 gives 2. As a boolean, a number is
  // true unless it is 0, and text is true for "1", "t" or "True" but not for "yes". The value true
  // has no integer form and reads as 0.
  const Case cases[] = {
      {nullptr, "", 0, false},
      {"null", "", 0, false},
      {"\"abc\"", "abc", 0, false},
      {"\"\"", "", 0, false},
      {"\"9100\"", "9100", 9100, false},
      {"\"-7\"", "-7", -7, false},
      {"\"+7\"", "+7", 7, false},
      {"\" 7\"", " 7", 0, false},
      {"\"7a\"", "7a", 0, false},
      {"\"1\"", "1", 1, true},
      {"\"t\"", "t", 0, true},
      {"\"True\"", "True", 0, true},
      {"\"yes\"", "yes", 0, false},
      {"\"0\"", "0", 0, false},
      {"17625", "17625", 17625, true},
      {"0", "0", 0, false},
      {"-3", "-3", -3, true},
      {"2.75", "2.75", 2, true},
      {"true", "true", 0, true},
      {"false", "false", 0, false},
      {"{\"a\":1}", "{\"a\":1}", 0, false},
      {"[1,2]", "[1,2]", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(absent)");
    // An absent key is made by parsing an empty object, which must read just like null.
    box::Json doc = box::Json::parse(c.json ? std::string("{\"v\":") + c.json + "}" : "{}");
    EXPECT_EQ(box::readText(doc, {"v"}), c.text);
    EXPECT_EQ(box::readInt(doc, {"v"}), c.integer);
    EXPECT_EQ(box::readBool(doc, {"v"}), c.boolean);
  }
  // A path through something that is not an object is just absent.
  box::Json doc = box::Json::parse(R"({"a":"x","b":{"c":{"d":5}}})");
  // The list is a path walked one key at a time, here down three objects to 5.
  EXPECT_EQ(box::readInt(doc, {"b", "c", "d"}), 5);
  EXPECT_EQ(box::readText(doc, {"a", "c"}), "");
  EXPECT_EQ(box::readInt(doc, {"b", "x", "d"}), 0);
}

TEST(JsonReadTest, RawMembersKeepOrderAndText) {
  std::vector<box::RawMember> m;
  // The brackets inside strings must not end the first value. Keys come back unescaped, while raw
  // values keep their quotes and lose only the spaces around them.
  ASSERT_TRUE(box::rawMembers(R"( {"z" : [1, {"]":"}"}], "a\"b":"x,y", "n":-1.5e3 ,"e":{}} )", m));
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].key, "z");
  EXPECT_EQ(m[0].raw, R"([1, {"]":"}"}])");
  EXPECT_EQ(m[1].key, "a\"b");
  EXPECT_EQ(m[1].raw, R"("x,y")");
  EXPECT_EQ(m[2].raw, "-1.5e3");
  EXPECT_EQ(m[3].raw, "{}");

  // In turn: no text at all, an array at the top, a missing value, a missing colon, an unclosed
  // object, an unclosed string and a key that is not a string.
  for (const char* bad : {"", "[1]", "{\"a\":}", "{\"a\" 1}", "{\"a\":1", "{\"a\":\"x}", "{1:2}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(box::rawMembers(bad, m));
  }
  // The dash stands for "not found", so a missing path fails with a readable difference.
  EXPECT_EQ(box::rawAt(R"({"data":{"usb":{"k":1}}})", {"data", "usb"}).value_or("-"), R"({"k":1})");
  // A step by name into an array finds nothing, just as a missing key would.
  EXPECT_FALSE(box::rawAt(R"({"data":[]})", {"data", "usb"}).has_value());
}

// ---- Against an independent HTTP server ------------------------------------------------

// Python's http.server answers HTTP/1.0 and ends bodies by closing the connection.
TEST(BoxApiPythonTest, ClientWorksWithAnotherServer) {
  if (testsupport::findProgram("python3").empty()) GTEST_SKIP() << "python3 not installed";
  box::clearTokenCache();
  support::Settings s;
  s.boxApiPassword = kApiPassword;
  support::setSettings(s);

  std::string script = testsupport::tempDir() + "/box.py";
  // The temporary stream closes the script at the end of this statement, before Python opens it.
  std::ofstream(script) << R"PY(
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
class H(BaseHTTPRequestHandler):
    def reply(self, obj):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(json.dumps(obj).encode())
    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        ok = body == {"username": "admin", "password": sys.argv[2]} and \
             self.headers["Content-Type"] == "application/json"
        self.reply({"code": 200, "msg": "", "data": {"token": "py-token"}} if ok else
                   {"code": 401, "msg": "bad login", "data": None})
    def do_GET(self):
        if self.headers["Token"] != "py-token":
            return self.reply({"code": 401, "msg": "token expired", "data": None})
        self.reply({"code": 200, "msg": "", "data": {"enabled": "1", "config": {"port": 6310}}})
    def log_message(self, *a):
        pass
srv = HTTPServer((sys.argv[1], 0), H)
print("READY", srv.server_address[1], flush=True)
srv.serve_forever()
)PY";
  testsupport::ChildProcess py;
  std::string ip = testsupport::loopbackHost(2);
  // The script receives the address as its first argument and the password as its second, and
  // binds port 0 to get a free port.
  ASSERT_FALSE(py.start({"python3", script, ip, kApiPassword}));
  std::string line;
  // The script prints this line after its socket is bound and listening, so the first request
  // cannot arrive too early.
  ASSERT_TRUE(py.readLine(line, std::chrono::seconds(20)));
  ASSERT_EQ(line.rfind("READY ", 0), 0u) << line;
  // The port follows the six characters of "READY " including the space.
  std::string addr = ip + ":" + line.substr(6);

  // With the cache cleared this makes two requests: a POST that logs in and returns py-token, then
  // a GET that must bring it in the Token header to get port 6310.
  box::IppConfigResult r = box::GetIppConfig(addr);
  ASSERT_FALSE(r.err) << r.err.str();
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.port, 6310);
}

}  // namespace
