// The page bridge with a host that records facility requests instead of acting: every raw message
// is answered exactly once, facility arguments go through the command argument readers, and
// payloads with bytes that are not UTF-8 are delivered with replacement characters.
#include <gtest/gtest.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "base/invoke_args.hpp"
#include "shell/gtk/global_shortcuts.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/page_bridge.hpp"

namespace talvora::shell {
namespace {

// One reply from the bridge: whether it succeeded, and its JSON parsed from the text handed to the
// callback.
struct Answer {
  bool ok = false;
  Json value;
};

class RecordingHost : public FacilityHost {
 public:
  ShellResult<Json> perform(const FacilityRequest& request) override {
    requests.push_back(request);
    // Records each request and answers JSON null. Tests can then inspect what was forwarded, or
    // assert that nothing was.
    return nullptr;
  }
  std::vector<FacilityRequest> requests;
};

class RecordingRouter : public InvokeRouter {
 public:
  bool dispatch(const std::string& name, Json args, Respond respond) override {
    // Returning false for any other name leaves the reply for unknown commands to the bridge.
    // known_command keeps its arguments and answers with JSON null.
    if (name != "known_command") return false;
    routed.push_back(std::move(args));
    respond(true, "null");
    return true;
  }
  std::vector<Json> routed;
};

class PageBridgeTest : public ::testing::Test {
 protected:
  PageBridgeTest() {
    config_.version = "2.2.0";
    // Only these facility commands are allowed; plugin:menu|new, sent in the malformed-message
    // test, is not among them.
    for (const char* cmd :
         {"plugin:window|set_position", "plugin:window|set_size", "plugin:window|set_min_size",
          "plugin:window|is_visible", "plugin:process|exit", "plugin:shell|open",
          "plugin:event|emit", "plugin:event|listen", "plugin:app|version"}) {
      config_.allowed_facility_commands.insert(cmd);
    }
  }

  // Sends one raw message; answers the single reply (the test fails on none or several).
  Answer send(std::string_view message) {
    // Every callback goes into the vector, so the count below catches a reply sent twice. With no
    // reply at all, an Answer with ok false is returned after the failure is recorded.
    std::vector<Answer> answers;
    bridge_.handle(message, [&](bool ok, std::string json) {
      answers.push_back({ok, Json::parse(json)});
    });
    EXPECT_EQ(answers.size(), 1u) << message;
    return answers.empty() ? Answer{} : answers.front();
  }
  Answer invoke(const std::string& cmd, const Json& args) {
    return send(Json{{"cmd", cmd}, {"args", args}}.dump());
  }

  ShellConfig config_;
  RecordingRouter router_;
  RecordingHost host_;
  // Declared after the config, router and host it is built from, so those members are already
  // initialised when the bridge takes them.
  PageBridge bridge_{config_, router_, host_};
};

TEST_F(PageBridgeTest, WrongTypedFacilityArgumentsAreRefusedByTheCommandReaders) {
  // Type errors reuse the command readers' wording. Some values of the right type get the bridge's
  // own message instead: 1e300 as a position, a negative width, and a file URL for shell open. A
  // string, a fraction or UINT64_MAX as the exit code all get the readers' whole-number error.
  const struct {
    const char* cmd;
    Json args;
    const char* error;
  } cases[] = {
      {"plugin:window|set_position",
       {{"x", "a"}, {"y", 2}},
       "invalid args `x` for command `plugin:window|set_position`: expected a number"},
      {"plugin:window|set_position",
       {{"x", 1}},
       "invalid args `y` for command `plugin:window|set_position`: missing required key"},
      {"plugin:window|set_position", {{"x", 1e300}, {"y", 0}}, "invalid window position"},
      {"plugin:window|set_size", {{"width", -1}, {"height", 5}}, "invalid window size"},
      {"plugin:window|set_min_size",
       {{"width", 1}, {"height", nullptr}},
       "invalid args `height` for command `plugin:window|set_min_size`: expected a number"},
      {"plugin:process|exit",
       {{"code", "1"}},
       "invalid args `code` for command `plugin:process|exit`: expected a whole number from "
       "-2147483648 to 2147483647"},
      {"plugin:process|exit",
       {{"code", 0.5}},
       "invalid args `code` for command `plugin:process|exit`: expected a whole number from "
       "-2147483648 to 2147483647"},
      {"plugin:process|exit",
       {{"code", 18446744073709551615ull}},
       "invalid args `code` for command `plugin:process|exit`: expected a whole number from "
       "-2147483648 to 2147483647"},
      {"plugin:shell|open",
       {{"path", 3}},
       "invalid args `path` for command `plugin:shell|open`: expected a string"},
      {"plugin:shell|open",
       {{"path", "file:///etc/passwd"}},
       "Not allowed to open path file:///etc/passwd"},
      {"plugin:event|emit",
       {{"payload", 1}},
       "invalid args `event` for command `plugin:event|emit`: missing required key"},
  };
  for (const auto& c : cases) {
    const Answer answer = invoke(c.cmd, c.args);
    EXPECT_FALSE(answer.ok) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(answer.value, c.error) << c.cmd << " " << c.args.dump();
  }
  // None of the refused calls produced a host request.
  EXPECT_TRUE(host_.requests.empty());
}

TEST_F(PageBridgeTest, WellFormedFacilityCallsReachTheHostAsRequests) {
  EXPECT_TRUE(invoke("plugin:window|set_position", {{"x", -20}, {"y", 40.5}}).ok);
  EXPECT_TRUE(invoke("plugin:process|exit", Json::object()).ok);  // code defaults to 0
  // 3.0 is a whole number, so it is accepted and read as 3.
  EXPECT_TRUE(invoke("plugin:process|exit", {{"code", 3.0}}).ok);
  EXPECT_TRUE(invoke("plugin:window|is_visible", Json::object()).ok);
  ASSERT_EQ(host_.requests.size(), 4u);
  const auto& position = std::get<facility::SetPosition>(host_.requests[0]);
  EXPECT_EQ(position.x, -20);
  EXPECT_EQ(position.y, 40.5);
  EXPECT_EQ(std::get<facility::Exit>(host_.requests[1]).code, 0);
  EXPECT_EQ(std::get<facility::Exit>(host_.requests[2]).code, 3);
  EXPECT_EQ(std::get<facility::WindowOp>(host_.requests[3]), facility::WindowOp::IsVisible);
  // The answer is config_.version, set in the fixture.
  EXPECT_EQ(invoke("plugin:app|version", Json::object()).value, "2.2.0");
}

TEST_F(PageBridgeTest, MalformedMessagesAreAnsweredNeverThrown) {
  // 200,000 bytes of nesting check that input nested too deeply is answered with an error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Covers empty text, non-JSON, a non-object, a non-string cmd, a missing cmd, array arguments to
  // a facility, a facility that is not allowed, an unknown command, and a known command with
  // over-deep arguments.
  const std::string messages[] = {
      "",
      "not json",
      "[]",
      R"({"cmd": 7})",
      R"({"args": {}})",
      R"({"cmd": "plugin:window|set_position", "args": [1, 2]})",
      R"({"cmd": "plugin:menu|new", "args": {}})",
      R"({"cmd": "unknown_command"})",
      R"({"cmd": "known_command", "args": {"x": )" + deep + "}}",
  };
  for (const auto& message : messages) {
    const Answer answer = send(message);
    EXPECT_FALSE(answer.ok) << message.substr(0, 80);
    EXPECT_TRUE(answer.value.is_string()) << message.substr(0, 80);
  }
  // Even the known command with over-deep arguments never reached the router.
  EXPECT_TRUE(router_.routed.empty());
  EXPECT_TRUE(host_.requests.empty());
  // Arguments that are not an object reach a command as an empty object.
  EXPECT_TRUE(send(R"({"cmd": "known_command", "args": "text"})").ok);
  // All earlier messages were refused, so back() holds the arguments of this call alone.
  EXPECT_EQ(router_.routed.back(), Json::object());
}

TEST(EventMessage, BytesThatAreNotUtf8AreReplacedNotThrown) {
  // \xff and \xfe are not valid UTF-8. Each becomes U+FFFD, whose UTF-8 bytes are EF BF BD.
  const std::string url = "talvora://auth/callback?code=\xff\xfe";
  std::string message;
  ASSERT_NO_THROW(message = event_message("auth-callback", url));
  EXPECT_EQ(Json::parse(message),
            (Json{{"event", "auth-callback"},
                  {"payload", "talvora://auth/callback?code=\xEF\xBF\xBD\xEF\xBF\xBD"}}));
}

TEST(CommandArgs, IntegerReaderTakesWholeNumbersInRangeOnly) {
  const Json args = {{"int", 7},  {"float", 7.0}, {"half", 7.5},       {"big", 1e19},
                     {"neg", -3}, {"str", "7"},   {"huge", UINT64_MAX}};
  const struct {
    const char* key;
    std::optional<std::int64_t> expected;
  } cases[] = {{"int", 7},  {"float", 7},          {"half", std::nullopt}, {"big", std::nullopt},
               {"neg", -3}, {"str", std::nullopt}, {"huge", std::nullopt}, {"missing", 42}};
  for (const auto& c : cases) {
    // With bounds -10 to 100 and fallback 42: 7.0 counts as the integer 7, 7.5 and the string "7"
    // are refused, 1e19 and UINT64_MAX are out of range, and a missing key takes the fallback.
    auto value = integer_arg(args, "cmd", c.key, -10, 100, 42);
    EXPECT_EQ(value ? std::optional(*value) : std::nullopt, c.expected) << c.key;
  }
  // Without a fallback a missing key is an error, and an array in place of an argument object is
  // refused as well.
  EXPECT_FALSE(integer_arg(args, "cmd", "missing", 0, 1));
  EXPECT_FALSE(integer_arg(Json::array(), "cmd", "int", 0, 100));
}

TEST(HeldKey, AHeldKeyIsOnePressWhetherOrNotRepeatIsDetectable) {
  // (press?, server time) in arrival order, and whether each press is a new one.
  const struct {
    const char* name;
    std::vector<std::pair<bool, unsigned long>> events;
    int new_presses;
  } cases[] = {
      {"detectable repeat", {{true, 10}, {true, 40}, {true, 70}, {false, 90}}, 1},
      {"repeat as release and press",
       {{true, 10}, {false, 40}, {true, 40}, {false, 70}, {true, 70}, {false, 95}},
       1},
      {"two real presses", {{true, 10}, {false, 30}, {true, 200}, {false, 260}}, 2},
  };
  for (const auto& c : cases) {
    gtk::HeldKey key;
    int presses = 0;
    for (auto [press, time] : c.events) {
      if (!press) {
        key.release(time);
      } else if (key.press(time)) {
        ++presses;
      }
    }
    EXPECT_EQ(presses, c.new_presses) << c.name;
  }
}

TEST(DevelopmentSwitches, OnlyDevelopmentBuildsHonourThemFromTheEnvironment) {
  // TALVORA_RESOURCE_DIR chooses the capture library that gets loaded; TALVORA_DEVTOOLS opens the
  // page's inspector.
  setenv("TALVORA_RESOURCE_DIR", "/tmp/elsewhere", 1);
  // Both variables are set for both configurations, so the development flag alone decides whether
  // the shell honours them.
  setenv("TALVORA_DEVTOOLS", "1", 1);
  RecordingRouter router;
  for (const bool development : {false, true}) {
    ShellConfig config;
    config.development = development;
    gtk::GtkShell shell(config, router);
    const auto dir = shell.resource_dir();
    EXPECT_EQ(dir == std::filesystem::path("/tmp/elsewhere"), development) << development;
    EXPECT_EQ(shell.developer_tools(), development) << development;
  }
  // Unset afterwards so that later tests in the same process do not see these values.
  unsetenv("TALVORA_RESOURCE_DIR");
  unsetenv("TALVORA_DEVTOOLS");
}

}  // namespace
}  // namespace talvora::shell
