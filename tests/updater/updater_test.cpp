// The self-update end to end: packages signed by the minisign tool through scripts/release, the
// manifest served over TLS on loopback, a per-user installation (in a folder whose name has a
// space) that starts out with the real executable of this build as its installed version.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"
#include "updater/installation.hpp"
#include "updater/updater.hpp"

namespace talvora::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void run_ok(const std::vector<std::string>& argv) {
  auto result = test::run_command(argv);
  ASSERT_EQ(result.exit_code, 0) << argv.front() << " failed: " << result.output;
}

// Every entry under root: its kind, permissions and contents (or link target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const auto status = it->symlink_status();
    std::string value = std::to_string(static_cast<int>(status.permissions())) + " ";
    if (fs::is_symlink(status)) {
      value += "link " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      value += "dir";
    } else {
      value += "file " + read_file(it->path());
    }
    entries[fs::relative(it->path(), root).string()] = value;
  }
  return entries;
}

int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = work_.path() / "my data" / "talvora";
    // The installed version: this build's executable and a library file.
    const fs::path old_dir = root_ / "talvora-2.2.0";
    fs::create_directories(old_dir / "bin");
    fs::copy_file(TALVORA_EXE, old_dir / "bin" / "talvora");
    write_file(old_dir / "lib" / "talvora" / "binaries" / "libTalvora.so", "library 2.2.0");
    fs::create_directory_symlink("talvora-2.2.0", root_ / "current");

    keys_ = work_.path() / "keys";
    fs::create_directories(keys_);
    for (const char* name : {"release", "other"}) {
      run_ok({"minisign", "-G", "-W", "-p", (keys_ / (std::string(name) + ".pub")).string(), "-s",
              (keys_ / (std::string(name) + ".key")).string()});
    }
    // The settings carry the key file as base64 text.
    auto encoded = test::run_command({"base64", "-w0", (keys_ / "release.pub").string()});
    ASSERT_EQ(encoded.exit_code, 0);
    public_key_ = encoded.output;

    const fs::path tls = work_.path() / "tls";
    run_ok({"/bin/sh", MAKE_CERT, tls.string()});
    ca_file_ = (tls / "ca.pem").string();
    served_ = work_.path() / "served";
    fs::create_directories(served_);
    const fs::path port_file = tls / "port";
    server_ = test::ScopedProcess::spawn(
        {"/usr/bin/python3", UPDATE_SERVER, "--root", served_.string(), "--cert",
         (tls / "server.pem").string(), "--key", (tls / "server.key").string(), "--port-file",
         port_file.string()},
        {.keep_stderr = true, .end_with_parent = true});
    ASSERT_TRUE(test::eventually([&] { return fs::exists(port_file); }, 30s));
    port_ = std::stoi(read_file(port_file));
    base_url_ = "https://127.0.0.1:" + std::to_string(port_);
  }

  fs::path package_path(const std::string& version) const {
    return served_ / ("talvora-" + version + "-linux-x86_64.tar.gz");
  }

  // Builds the archive of `version` (the stand-in application as its program), signs it with
  // `key` and writes latest.json, all through scripts/release.
  void publish(const std::string& version, const std::string& key = "release") {
    const std::string top = "talvora-" + version + "-linux-x86_64";
    const fs::path tree = work_.path() / "build" / version;
    fs::remove_all(tree);
    fs::create_directories(tree / top / "bin");
    fs::copy_file(FAKE_UPDATE_APP, tree / top / "bin" / "talvora");
    write_file(tree / top / "lib" / "talvora" / "binaries" / "libTalvora.so", "library " + version);
    write_file(tree / top / "share" / "doc" / "notes.txt", "notes of " + version);
    run_ok({"tar", "-C", tree.string(), "-czf", package_path(version).string(), top});
    run_ok({"/usr/bin/python3", RELEASE_SCRIPT, "--key", (keys_ / (key + ".key")).string(),
            "--package", package_path(version).string(), "--url-base", base_url_, "--notes",
            "Fixes"});
  }

  Json manifest() const { return Json::parse(read_file(served_ / "latest.json")); }
  void set_manifest(const Json& m) const { write_file(served_ / "latest.json", m.dump()); }
  Json& package_entry(Json& m) const { return m["platforms"]["linux-x86_64"]; }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoint = base_url_ + "/latest.json";
    s.public_key = public_key_;
    s.current_version = "2.2.0";
    s.dev_settings = true;
    s.extra_ca_file = ca_file_;
    const fs::path exe = root_ / "talvora-2.2.0" / "bin" / "talvora";
    s.installation = [exe] { return locate_installation(exe); };
    return s;
  }

  test::TempDir work_;
  fs::path root_, keys_, served_;
  std::string public_key_, ca_file_, base_url_;
  test::ScopedProcess server_;
  int port_ = 0;
};

TEST_F(UpdaterTest, GoodUpdateInstallsInOneSwitchAndTheNewVersionStartsFromIt) {
  publish("2.3.0");
  const Updater updater(settings());
  auto offer = updater.check();
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, "2.3.0");
  EXPECT_EQ((*offer)->notes, "Fixes");

  auto installed = updater.download_and_install();
  ASSERT_TRUE(installed) << installed.error();
  // The new version beside the old one, `current` switched to it, nothing else left behind.
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "talvora-2.3.0");
  EXPECT_EQ(read_file(root_ / "talvora-2.3.0" / "bin" / "talvora"), read_file(FAKE_UPDATE_APP));
  EXPECT_EQ(read_file(root_ / "talvora-2.3.0" / "share" / "doc" / "notes.txt"), "notes of 2.3.0");
  EXPECT_TRUE(fs::exists(root_ / "talvora-2.2.0" / "bin" / "talvora"));
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }

  // The restart: the installed executable supervises the new version's first start.
  auto run = test::run_command(
      {(root_ / "talvora-2.2.0" / "bin" / "talvora").string(), "--finish-update", "--version"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("talvora 2.3.0"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(root_ / "talvora-2.2.0"));
  EXPECT_FALSE(fs::exists(root_ / "update-state.json"));
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "talvora-2.3.0");
}

TEST_F(UpdaterTest, NewVersionThatFailsToStartIsReplacedByThePreviousOne) {
  const auto before = snapshot(root_);
  publish("2.3.0");
  auto installed = Updater(settings()).download_and_install();
  ASSERT_TRUE(installed) << installed.error();

  ::setenv("TALVORA_TEST_FAIL_START", "1", 1);
  auto run = test::run_command(
      {(root_ / "talvora-2.2.0" / "bin" / "talvora").string(), "--finish-update", "--version"});
  ::unsetenv("TALVORA_TEST_FAIL_START");
  // The previous version ran instead, and the installation is as it was.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("talvora 2.2.0"), std::string::npos) << run.output;
  EXPECT_EQ(snapshot(root_), before);
}

TEST_F(UpdaterTest, EveryDoubtIsRefusedAndLeavesTheInstallationAsItWas) {
  const auto before = snapshot(root_);
  struct Case {
    const char* name;
    std::function<void(UpdaterSettings&)> prepare;
    const char* error;
  };
  const std::string name = "talvora-2.3.0-linux-x86_64.tar.gz";
  const Case cases[] = {
      {"tampered archive",
       [&](UpdaterSettings&) {
         publish("2.3.0");
         std::string bytes = read_file(package_path("2.3.0"));
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x40);
         write_file(package_path("2.3.0"), bytes);
       },
       "signature does not match its contents"},
      {"signed by another key", [&](UpdaterSettings&) { publish("2.3.0", "other"); },
       "signed with another key"},
      {"trusted comment of another version",
       [&](UpdaterSettings&) {
         publish("2.3.0");
         auto m = manifest();
         m["version"] = "2.4.0";
         set_manifest(m);
       },
       "its signature is for version 2.3.0, not 2.4.0"},
      {"downgrade", [&](UpdaterSettings&) { publish("2.1.0"); },
       "older than the running version 2.2.0"},
      {"equal version", [&](UpdaterSettings&) { publish("2.2.0"); }, "2.2.0 is already installed"},
      {"malformed manifest",
       [&](UpdaterSettings&) {
         publish("2.3.0");
         write_file(served_ / "latest.json", R"({"version": "2.3.0", "version": "2.3.0"})");
       },
       "The update manifest is malformed"},
      {"manifest without this platform",
       [&](UpdaterSettings&) {
         publish("2.3.0");
         auto m = manifest();
         m["platforms"] = Json{{"darwin-x86_64", package_entry(m)}};
         set_manifest(m);
       },
       "offers no package for linux-x86_64"},
      {"http endpoint",
       [&](UpdaterSettings& s) {
         publish("2.3.0");
         s.endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/latest.json";
       },
       "only downloaded over https"},
      {"http package",
       [&](UpdaterSettings&) {
         publish("2.3.0");
         auto m = manifest();
         package_entry(m)["url"] = "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
         set_manifest(m);
       },
       "only downloaded over https"},
      {"loopback endpoint without development settings",
       [&](UpdaterSettings& s) {
         publish("2.3.0");
         s.dev_settings = false;
       },
       "not downloaded from this computer's own address"},
      {"unreachable endpoint",
       [&](UpdaterSettings& s) {
         s.endpoint = "https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
       },
       "Could not reach the update server"},
      {"download cut in the middle",
       [&](UpdaterSettings&) {
         publish("2.3.0");
         auto m = manifest();
         package_entry(m)["url"] = base_url_ + "/cut/" + name;
         set_manifest(m);
       },
       "The update download was interrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(served_)) fs::remove(entry.path());
    UpdaterSettings s = settings();
    c.prepare(s);
    auto result = Updater(s).download_and_install();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    EXPECT_EQ(snapshot(root_), before);
  }
}

TEST_F(UpdaterTest, SystemInstallationIsOfferedTheUpdateButLeftToThePackageManager) {
  publish("2.3.0");
  UpdaterSettings s = settings();
  s.installation = [] { return locate_installation("/usr/bin/talvora"); };
  const Updater updater(s);
  auto offer = updater.check();
  ASSERT_TRUE(offer && offer->has_value());
  EXPECT_EQ((*offer)->version, "2.3.0");
  auto result = updater.download_and_install();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("system's package manager"), std::string::npos) << result.error();
}

TEST_F(UpdaterTest, NoOfferForTheRunningOrAnOlderVersion) {
  for (const char* version : {"2.2.0", "2.1.0"}) {
    publish(version);
    auto offer = Updater(settings()).check();
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_FALSE(offer->has_value()) << version;
  }
}

}  // namespace
}  // namespace talvora::updater
