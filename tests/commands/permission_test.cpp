// Screen and microphone permission answers against a real X server and sound server, and the
// settings launcher with stand-in settings programs on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/eventually.hpp"
#include "support/recording_shell.hpp"
#include "support/run_command.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"

namespace talvora {
namespace {

namespace fs = std::filesystem;
using commands::Json;
using test::eventually;
using test::read_file;
using test::ScopedEnv;
using test::ScopedProcess;
using test::TempDir;
using test::write_file;

// Each test gets a new table holding only the permission commands, plus a recording shell and
// default state. run dispatches a command by name, with an AppHandle that points at this fixture's
// shell and state.
class PermissionTest : public ::testing::Test {
 protected:
  void SetUp() override { commands::register_permission_commands(table); }
  commands::CommandResult run(std::string_view name) {
    return test::run_command(table, name, AppHandle{&shell, &state, {}});
  }

  TempDir scratch;
  commands::CommandTable table;
  test::RecordingShell shell;
  AppState state;
};

// ---- Screen ---------------------------------------------------------------------------------

TEST_F(PermissionTest, ScreenIsGrantedWhenTheRootWindowCanBeRead) {
  // A 640x480 X server of the test's own. DISPLAY is aimed at it only while env is in scope.
  test::XvfbServer display(640, 480);
  ScopedEnv env{{"DISPLAY", display.display()}};
  // The answer is the JSON string "granted", not a boolean. has_value separates a command error
  // from a real denial.
  auto answer = run("check_screen_permission");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, Json("granted"));
}

TEST_F(PermissionTest, ScreenIsDeniedWithoutADisplay) {
  // Two cases: a display number with no server behind it, and an empty optional that leaves
  // DISPLAY unset. Both must answer "denied" rather than an error. The streamed value_or names the
  // case that failed.
  for (const std::optional<std::string>& display :
       {std::optional<std::string>(":4999"), std::optional<std::string>()}) {
    // Each loop pass builds its own ScopedEnv, so the second case does not inherit the first one's
    // DISPLAY.
    ScopedEnv env{{"DISPLAY", display}};
    auto answer = run("check_screen_permission");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, Json("denied")) << display.value_or("(unset)");
  }
}

// ---- Microphone -----------------------------------------------------------------------------

// A private PulseAudio server. Its socket module loads last, so once the socket exists every
// device of the configuration is there.
class PrivateSoundServer {
 public:
  // Writes a startup script from the given device commands and starts pulseaudio on that script
  // alone. Then it polls for the socket and throws with the server's log if the socket never
  // appears.
  PrivateSoundServer(const fs::path& dir, const std::string& devices) {
    fs::create_directories(dir / "runtime");
    // Sets the mode to exactly 0700 (owner read, write, execute), replacing whatever
    // create_directories gave the folder.
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    const fs::path socket = dir / "native";
    // The device text comes first, so it must end in a newline. For example "set-default-source
    // mic\n" followed by "load-module ..." keeps the socket module on its own, last line.
    write_file(dir / "server.pa",
               devices + "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                   socket.string() + "\n");
    // HOME and XDG_RUNTIME_DIR point into dir for the spawn below, so the server's own files land
    // in the scratch folder.
    ScopedEnv env{{"HOME", dir.string()}, {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
    // -n skips the default script and -F runs ours. --daemonize=no keeps the server a child that
    // ScopedProcess can stop. --exit-idle-time=-1 stops it from quitting between the command's
    // connections.
    server_ = ScopedProcess::spawn(
        {"pulseaudio", "-n", "-F", (dir / "server.pa").string(), "--daemonize=no",
         "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"},
        {.output_file = (dir / "pulseaudio.log").string()});
    if (!eventually([&] { return fs::exists(socket); })) {
      throw std::runtime_error("pulseaudio did not start: " + read_file(dir / "pulseaudio.log"));
    }
    // Stored in the form PULSE_SERVER expects, e.g. "unix:" followed by the socket path.
    address_ = "unix:" + socket.string();
  }
  const std::string& address() const { return address_; }

 private:
  ScopedProcess server_;
  std::string address_;
};

// Two null sinks, plus a remapped source "mic" over micfeed's monitor. The default source is then
// a real source, not a monitor, so the command must say "granted".
TEST_F(PermissionTest, MicrophoneIsGrantedWhenTheDefaultSourceIsAnInput) {
  PrivateSoundServer server(scratch.path(),
                            "load-module module-null-sink sink_name=speakers\n"
                            "load-module module-null-sink sink_name=micfeed\n"
                            "load-module module-remap-source source_name=mic "
                            "master=micfeed.monitor\n"
                            "set-default-sink speakers\n"
                            "set-default-source mic\n");
  ScopedEnv env{{"PULSE_SERVER", server.address()}};
  auto answer = run("request_audio_permission");
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, Json("granted"));
}

// With one sink and nothing else, the only source is that sink's monitor. The command must not
// count it as a microphone.
TEST_F(PermissionTest, MicrophoneIsDeniedWhenOnlyAnOutputMonitorExists) {
  PrivateSoundServer server(scratch.path(),
                            "load-module module-null-sink sink_name=speakers\n"
                            "set-default-sink speakers\n");
  ScopedEnv env{{"PULSE_SERVER", server.address()}};
  auto answer = run("request_audio_permission");
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, Json("denied"));
}

// Points at a socket that does not exist. A failed connection must still answer "denied" rather
// than return an error.
TEST_F(PermissionTest, MicrophoneIsDeniedWithoutASoundServer) {
  ScopedEnv env{{"PULSE_SERVER", "unix:" + (scratch.path() / "no-such-socket").string()}};
  auto answer = run("request_audio_permission");
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, Json("denied"));
}

// ---- Settings application -------------------------------------------------------------------

class SettingsTest : public PermissionTest {
 protected:
  // A stand-in settings program: records its arguments and its PID, then stays running.
  void add_program(const std::string& name, const std::string& interpreter = "/bin/sh") {
    // The script writes "$*" to <name>.args and its PID to <name>.pid in scratch. It then execs
    // sleep, which keeps the same PID, so killing the recorded PID stops the running program. A
    // nonexistent interpreter in the shebang makes the program fail to execute.
    const fs::path path = bin() / name;
    // The .args file is written before the .pid file, so once the PID line is complete the
    // arguments are already on disk.
    write_file(path, "#!" + interpreter + "\n" + "echo \"$*\" > '" +
                         (scratch.path() / name).string() + ".args'\n" + "echo $$ > '" +
                         (scratch.path() / name).string() + ".pid'\nexec /bin/sleep 600\n");
    // owner_all gives mode 0700, which makes the script executable by its owner.
    fs::permissions(path, fs::perms::owner_all);
  }
  // This folder becomes the whole PATH in SetUp, so only programs added by the test can be found.
  fs::path bin() const { return scratch.path() / "bin"; }
  // Waits for the program to report in, stops it by its PID and answers its arguments.
  std::optional<std::string> arguments_of(const std::string& name) {
    const fs::path pid_file = scratch.path() / (name + ".pid");
    // Waits for the trailing newline so a half-written PID is never parsed. If the program never
    // starts, nullopt makes the caller's comparison fail.
    if (!eventually([&] { return read_file(pid_file).ends_with("\n"); })) return std::nullopt;
    ::kill(std::stoi(read_file(pid_file)), SIGTERM);
    // A program started with no arguments leaves "\n" here, which becomes "".
    std::string args = read_file(scratch.path() / (name + ".args"));
    if (args.ends_with('\n')) args.pop_back();
    return args;
  }
  void SetUp() override {
    // The base SetUp runs first so the permission commands are registered before PATH is replaced.
    PermissionTest::SetUp();
    fs::create_directory(bin());
    // Replaces PATH entirely, so the host's real settings programs cannot be picked up.
    env.set("PATH", bin().string());
    // Unsets the variable so the host's desktop cannot steer which program is chosen. Tests that
    // need a desktop set it themselves.
    env.set("XDG_CURRENT_DESKTOP", std::nullopt);
  }

  // Holds the PATH and desktop variables the fixture and its tests set through env.set.
  ScopedEnv env;
};

// The program keeps running (sleep 600), yet the command answers null at once, so it does not wait
// for the program to exit. arguments_of then stops the program.
TEST_F(SettingsTest, StartsTheSettingsApplicationOnItsPrivacyPageWithoutWaiting) {
  add_program("gnome-control-center");
  auto answer = run("open_permission_settings");
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(arguments_of("gnome-control-center"), "privacy");
}

// XDG_CURRENT_DESKTOP is a colon-separated list. With an entry "kde", systemsettings is started
// with no arguments, and no .pid file shows gnome-control-center never ran.
TEST_F(SettingsTest, PrefersTheRunningDesktopsOwnSettings) {
  add_program("gnome-control-center");
  add_program("systemsettings");
  env.set("XDG_CURRENT_DESKTOP", "ubuntu:kde");
  ASSERT_TRUE(run("open_permission_settings").has_value());
  EXPECT_EQ(arguments_of("systemsettings"), "");
  EXPECT_FALSE(fs::exists(scratch.path() / "gnome-control-center.pid"));
}

// With an empty bin folder, the error lists the programs it searched for, starting with
// gnome-control-center.
TEST_F(SettingsTest, FailsWithTheReasonWhenNothingCanBeStarted) {
  auto none = run("open_permission_settings");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), AppError::Kind::Other);
  EXPECT_TRUE(none.error().display().starts_with(
      "Failed to open settings: no settings application found (looked for gnome-control-center"))
      << none.error().display();

  // This program is found on PATH but cannot run, because its interpreter does not exist. The
  // failure to execute is wrapped under the same "Failed to open settings: " prefix.
  add_program("xfce4-settings-manager", "/nonexistent/interpreter");
  auto broken = run("open_permission_settings");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().display().starts_with("Failed to open settings: Failed to execute"))
      << broken.error().display();
}

}  // namespace
}  // namespace talvora
