// The control pipe's device commands before they reach the shell: parameters read into
// a change (or refused), the password masked in what the log keeps.
#include "session/device_commands.h"

#include <gtest/gtest.h>

namespace session {
namespace {

// Records the change it was given.
class RecordingAdmin : public DeviceAdmin {
 public:
  // Notes the filter it was given. An empty array for "nope" is what the handler has to turn into
  // "device not found"; other filters get one device.
  nlohmann::json listDevices(const std::string& onlyId) override {
    listed = onlyId;
    return onlyId == "nope" ? nlohmann::json::array()
                            : nlohmann::json::array({{{"deviceId", "b"}}});
  }
  DeviceEditResult addDevice(const DeviceChange& c) override {
    got = c;
    return {};
  }
  // Fails every time, so a test can see the owner's code and message arrive unchanged in the
  // reply.
  DeviceEditResult setDevice(const DeviceChange& c) override {
    got = c;
    return {code::kDeviceError, "the local address 1.2.3.4 is used by another device"};
  }
  DeviceEditResult removeDevice(const std::string& id) override {
    got.deviceId = id;
    return {};
  }
  // Keeps the last change only. Adding or setting replaces it whole, while removing overwrites
  // just the id.
  DeviceChange got;
  std::string listed = "-";
};

TEST(DeviceCommands, ParametersAndRefusals) {
  RecordingAdmin admin;
  // Parses the text as the pipe would have done before the handler sees it. A typo in a test's
  // JSON throws here and is not taken for a refusal.
  auto run = [&](const char* cmd, const char* params) {
    return handleDeviceCommand(cmd, nlohmann::json::parse(params), &admin);
  };
  // An empty result means the command belongs to someone else, which the caller can tell from a
  // refusal, a filled result with a code.
  EXPECT_FALSE(run("policy", "{}"));  // not one of these commands
  struct Case {
    const char* cmd;
    const char* params;
    int code;
    std::string msg;
  } refusals[] = {
      {"add_device", R"({"password":"x"})", code::kBadRequest, "missing deviceId"},
      {"add_device", R"({"deviceId":"b"})", code::kBadRequest, "missing password"},
      {"add_device", R"({"deviceId":"b","password":"x","ports":{"9100":9100}})", code::kBadRequest,
       "ports: a list of {\"box\": PORT, \"local\": PORT} objects"},
      {"set_device", R"({"deviceId":"b","password":""})", code::kBadRequest,
       "the password cannot be empty"},
      {"set_device", R"({"deviceId":"b","remark":"x"})", code::kDeviceError,
       "the local address 1.2.3.4 is used by another device"},
      {"list_devices", R"({"deviceId":"nope"})", code::kDeviceNotFound, "device not found"},
  };
  // The handler refuses the add_device cases and the empty password by itself. A set_device
  // without a password is allowed, so the one with a remark reaches the admin and returns its
  // error.
  for (const Case& c : refusals) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.params);
    std::optional<PipeRet> r = run(c.cmd, c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Msg, c.msg);
    EXPECT_EQ(r->State, "error");
  }

  // The line break inside the raw string is plain white space to the JSON parser. This request
  // mixes a real boolean with the text "1", and both must be read as true.
  std::optional<PipeRet> r =
      run("add_device",
          R"({"deviceId":"b","password":"pw","remark":"desk","connectPolicy":"on_demand",
          "ports":[{"box":9100,"local":9200},{"box":631}],"useCompress":true,"disableP2P":"1"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, 0);
  EXPECT_EQ(admin.got.password, std::optional<std::string>("pw"));
  EXPECT_EQ(admin.got.remark, std::optional<std::string>("desk"));
  EXPECT_EQ(admin.got.policy, std::optional<std::string>("on_demand"));
  // Stops the test here if the list is missing, since the lines below dereference it.
  ASSERT_TRUE(admin.got.ports);
  ASSERT_EQ(admin.got.ports->size(), 2u);
  EXPECT_EQ((*admin.got.ports)[0].local, 9200);
  EXPECT_EQ((*admin.got.ports)[1].local, 631);  // no "local": the box port's number
  EXPECT_EQ(admin.got.useCompress, std::optional<bool>(true));
  EXPECT_EQ(admin.got.disableP2P, std::optional<bool>(true));
  EXPECT_FALSE(admin.got.localIp);  // left out: not set

  r = run("list_devices", "{}");
  ASSERT_TRUE(r && r->Data);
  // The refused lookup above left "nope" here, so an empty text proves that this call reached the
  // admin without a filter.
  EXPECT_EQ(admin.listed, "");
  EXPECT_EQ((*r->Data)["devices"].size(), 1u);

  // Without a device list owner the commands are refused, not unknown.
  r = handleDeviceCommand("list_devices", nlohmann::json::object(), nullptr);
  // Filled, unlike the empty result for "policy" above: the command is known but cannot be served.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Code, code::kDeviceError);
}

TEST(DeviceCommands, PasswordsAreMaskedInTheLoggedRequest) {
  struct Case {
    std::string text;
    std::string logged;
  } cases[] = {
      {R"({"cmd":"add_device","params":{"deviceId":"b","password":"hunter2"}})",
       R"({"cmd":"add_device","params":{"deviceId":"b","password":"***"}})"},
      {R"({"cmd":"set_device","params":{"PassWord":"hunter2"}})",
       R"({"cmd":"set_device","params":{"PassWord":"***"}})"},
      {R"({"cmd":"add_device","params":{"password":"hunter2")",  // cut: not JSON
       "(a request naming a password, not logged)"},
      {R"({"cmd":"show"})", R"({"cmd":"show"})"},
  };
  // The key is found in any case and keeps its spelling, and only its value is replaced. Text that
  // was cut short cannot be parsed to find the value, so the whole of it is withheld. A request
  // without a password stays as it is.
  for (const Case& c : cases) {
    EXPECT_EQ(maskRequestSecrets(c.text), c.logged);
    // Checks the secret itself, so a mistake in an expected text above cannot hide a leak.
    EXPECT_EQ(maskRequestSecrets(c.text).find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace session
