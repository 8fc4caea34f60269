// The control pipe's request and reply records.
#include "session/control_protocol.h"

#include <gtest/gtest.h>

using namespace session;
using nlohmann::json;

// One PipeReq is reused for all the decodes here, so the expectations also show that a later call
// doesn't keep what an earlier one stored.
TEST(ControlProtocol, RequestKeysAnyCaseAndWrongTypesMakeABadRequest) {
  PipeReq r;
  ASSERT_TRUE(decodePipeReq(
      R"({"SENDER":"printsvc","Cmd":"connect_device","iD":"7","params":{"deviceId":"b1"},"x":1})",
      r));
  EXPECT_EQ(r.Sender, "printsvc");
  EXPECT_EQ(r.Cmd, "connect_device");
  EXPECT_EQ(r.Id, "7");
  EXPECT_EQ(getParamString(r.Params, "deviceId"), "b1");

  // A wrong type fails the request, but what did decode still answers.
  EXPECT_FALSE(decodePipeReq(R"({"sender":"svc","id":7,"cmd":"show"})", r));
  EXPECT_EQ(r.Sender, "svc");
  EXPECT_EQ(r.Cmd, "show");
  // The previous decode left "7" in Id, so an empty Id here means the field was cleared and the
  // number 7 was not turned into text.
  EXPECT_EQ(r.Id, "");
  // The later of two spellings wins; null leaves a field alone.
  ASSERT_TRUE(decodePipeReq(R"({"cmd":"a","CMD":"b","id":null,"params":null})", r));
  EXPECT_EQ(r.Cmd, "b");
  // Even with "params":null the field stays an object, so handlers can look up parameters without
  // testing for null first.
  EXPECT_TRUE(r.Params.is_object());

  // These fail as a whole: empty or non-JSON text, a root or params that is not an object, and, in
  // the last entry, an object without its closing brace, since the raw string ends at the quote
  // after show.
  for (const char* bad :
       {"", "not json", "[1,2]", "\"text\"", R"({"params":[1]})", R"({"cmd":"show")"})
    EXPECT_FALSE(decodePipeReq(bad, r)) << bad;
}

TEST(ControlProtocol, ReplyKeyOrderOmittedFieldsAndSortedData) {
  PipeReq req;
  ASSERT_TRUE(decodePipeReq(R"({"sender":"printsvc","id":"7","cmd":"stop"})", req));
  // The request's sender comes back as the receiver. The empty deviceId and reason and the nullopt
  // data leave no key at all, and comparing whole strings pins the key order too.
  EXPECT_EQ(encodePipeResp(replyTo(req, {0, "ok", "stopped", "", "", std::nullopt})),
            R"({"sender":"agent","receiver":"printsvc","cmd":"ack","id":"7",)"
            R"("ret":{"code":0,"msg":"ok","state":"stopped"}})");

  PipeRet ret{code::kOk,
              "ok",
              "ok",
              "b<1>",
              "manual_disconnect",
              json{{"idleDisconnectSec", 600}, {"connectPolicy", "on_demand"}}};
  EXPECT_EQ(encodePipeResp(replyTo(PipeReq{}, ret)),
            R"({"sender":"agent","receiver":"","cmd":"ack","id":"",)"
            R"("ret":{"code":0,"msg":"ok","state":"ok","deviceId":"b\u003c1\u003e",)"
            R"("reason":"manual_disconnect",)"
            R"("data":{"connectPolicy":"on_demand","idleDisconnectSec":600}}})");

  // Only the two fields that are always there.
  EXPECT_EQ(encodePipeResp(replyTo(PipeReq{}, {code::kUnknownCommand, "", "", "", "", json{}})),
            R"({"sender":"agent","receiver":"","cmd":"ack","id":"","ret":{"code":1003,"msg":""}})");
}

TEST(ControlProtocol, ParameterCoercions) {
  json p = json::parse(R"({"s":"  padded  ","n":42.9,"neg":-3.7,"ns":"600","bad":"6 00",
    "plus":"+5","t1":"TRUE","t2":1,"t3":true,"f1":"yes","f2":0,"f3":false,"f4":"1.0",
    "obj":{},"nul":null})");
  EXPECT_EQ(getParamString(p, "s"), "padded");
  // A number is not converted to text; it reads like a missing key.
  EXPECT_EQ(getParamString(p, "n"), "");
  EXPECT_EQ(getParamString(p, "missing"), "");

  // The default passed is -1, so -1 in the table means the value was refused. Fractions are cut
  // toward zero (42.9 gives 42, -3.7 gives -3, not -4), and digits in a string count, but "6 00"
  // does not.
  struct IntCase {
    const char* key;
    long long want;
  } ints[] = {{"n", 42}, {"neg", -3}, {"ns", 600}, {"bad", -1},    {"plus", 5},
              {"s", -1}, {"obj", -1}, {"nul", -1}, {"missing", -1}};
  for (auto c : ints) EXPECT_EQ(getParamInt(p, c.key, -1), c.want) << c.key;

  // Where a value converts, def is the opposite of want, so returning the default would fail the
  // case. Strings such as "yes" and "1.0" are false rather than refused; an object, null or a
  // missing key gives the default.
  struct BoolCase {
    const char* key;
    bool def, want;
  } bools[] = {{"t1", false, true},      {"t2", false, true}, {"t3", false, true},
               {"f1", true, false},      {"f2", true, false}, {"f3", true, false},
               {"f4", true, false},      {"obj", true, true}, {"nul", true, true},
               {"missing", false, false}};
  for (auto c : bools) EXPECT_EQ(getParamBool(p, c.key, c.def), c.want) << c.key;

  // No params object at all behaves as an empty one.
  EXPECT_EQ(getParamInt(json(), "x", 9), 9);
  EXPECT_EQ(getParamString(json::array(), "x"), "");
}

// Several states share a code, and 2001 serves for boxBanned as well as for an unknown or empty
// state, so the code alone does not tell these apart.
TEST(ControlProtocol, DeviceStateCodes) {
  struct Case {
    const char* state;
    int code;
  } cases[] = {{"boxAccountErr", 2201},
               {"boxPasswordErr", 2201},
               {"boxOfflineNotExist", 2202},
               {"boxDnsResolveFail", 2203},
               {"connBoxFail", 2204},
               {"connBrokerFail", 2204},
               {"portCopyFail", 2204},
               {"portInvalid", 2205},
               {"boxBanned", 2001},
               {"unknownErr", 2001},
               {"", 2001}};
  for (auto c : cases) EXPECT_EQ(codeForDeviceState(c.state), c.code) << c.state;
}
