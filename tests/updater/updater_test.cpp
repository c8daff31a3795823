// The self-update end to end: packages signed by the minisign tool through scripts/release, the
// manifest served over TLS on loopback, a per-user installation (in a folder whose name has a
// space) that starts out with the real executable of this build as its installed version.
// Packages that no release build makes (links, odd names, bombs) are written entry by entry by
// make_package.py and signed with the same key.
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"
#include "updater/archive.hpp"
#include "updater/installation.hpp"
#include "updater/updater.hpp"

namespace talvora::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Whole file as raw bytes; used for text files and packages alike.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates missing parent folders before writing, so tests can write deep paths in one call.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The ASSERT_EQ records a fatal failure and returns from run_ok alone, so the caller carries on
// unless it checks for failures itself.
void run_ok(const std::vector<std::string>& argv) {
  auto result = test::run_command(argv);
  ASSERT_EQ(result.exit_code, 0) << argv.front() << " failed: " << result.output;
}

// Every entry under root: its kind, permissions and contents (or link target).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Keys are paths relative to root; values start with the permission bits as a decimal number, so
  // mode 0755 reads as "493 dir". symlink_status records links themselves, and the iterator does
  // not follow the `current` link into the folder it names.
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

// A per-user installation of version 2.2.0 under `root`, with `program` as its executable.
void make_installation(const fs::path& root, const fs::path& program) {
  const fs::path old_dir = root / "talvora-2.2.0";
  fs::create_directories(old_dir / "bin");
  fs::copy_file(program, old_dir / "bin" / "talvora");
  write_file(old_dir / "lib" / "talvora" / "binaries" / "libTalvora.so", "library 2.2.0");
  // The relative target resolves within root wherever root lies.
  fs::create_directory_symlink("talvora-2.2.0", root / "current");
}

// A tmpfs of its own at `dir` for as long as this lives.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& dir, const char* options) : dir_(dir) {
    fs::create_directories(dir);
    // A failed mount, such as one without the needed privilege, is kept as text rather than
    // thrown, so the test can skip.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options) != 0) error_ = std::strerror(errno);
  }
  ~SmallFileSystem() {
    // MNT_DETACH unmounts even while something still uses the folder.
    if (mounted()) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  std::string error_;
};

// Watches the free space of the file system at `dir` until least() is asked.
class FreeSpaceWatch {
 public:
  explicit FreeSpaceWatch(const fs::path& dir)
      : thread_([this, dir](std::stop_token stop) {
          // Samples the free space about every millisecond; a sample that fails is skipped.
          while (!stop.stop_requested()) {
            std::error_code ec;
            const auto space = fs::space(dir, ec);
            if (!ec && space.available < least_) least_ = space.available;
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  // The least free space seen.
  std::uintmax_t least() {
    // The sampler is stopped and joined first, so the value read is final.
    thread_.request_stop();
    thread_.join();
    return least_;
  }

 private:
  // Declared before thread_, so the minimum is initialised before the thread starts using it.
  std::atomic<std::uintmax_t> least_{std::numeric_limits<std::uintmax_t>::max()};
  std::jthread thread_;
};

// Binds a loopback socket to port 0 so the kernel picks a free port, reads which one, then closes
// it; with nothing listening there, connections to it are expected to be refused.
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
    make_installation(root_, TALVORA_EXE);

    keys_ = work_.path() / "keys";
    fs::create_directories(keys_);
    // Two key pairs: "release" is the one the settings trust, "other" signs packages that must be
    // refused.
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
    // end_with_parent makes the server get SIGTERM if the test process dies; keep_stderr lets its
    // messages reach the test log.
    server_ = test::ScopedProcess::spawn(
        {"/usr/bin/python3", UPDATE_SERVER, "--root", served_.string(), "--cert",
         (tls / "server.pem").string(), "--key", (tls / "server.key").string(), "--port-file",
         port_file.string()},
        {.keep_stderr = true, .end_with_parent = true});
    // The port is known only once the port file appears; the test waits up to 30 s for it.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(port_file); }, 30s));
    port_ = std::stoi(read_file(port_file));
    base_url_ = "https://127.0.0.1:" + std::to_string(port_);
  }

  fs::path package_path(const std::string& version) const {
    return served_ / ("talvora-" + version + "-linux-x86_64.tar.gz");
  }

  // Builds the archive of `version` with tar (the stand-in application as its program), with the
  // modes and owner a careless or hostile build machine leaves (setuid and setgid, sticky,
  // world-writable, another user's), and publishes it.
  void publish(const std::string& version, const std::string& key = "release") {
    const std::string top = "talvora-" + version + "-linux-x86_64";
    const fs::path tree = work_.path() / "build" / version;
    fs::remove_all(tree);
    fs::create_directories(tree / top / "bin");
    fs::copy_file(FAKE_UPDATE_APP, tree / top / "bin" / "talvora");
    write_file(tree / top / "lib" / "talvora" / "binaries" / "libTalvora.so", "library " + version);
    write_file(tree / top / "share" / "doc" / "notes.txt", "notes of " + version);
    // 06777 adds setuid and setgid to full rights for all, 01777 makes a sticky world-writable
    // folder; tar stores these modes and owner 4242, none of which may reach the installation.
    fs::permissions(tree / top / "bin" / "talvora", fs::perms(06777));
    fs::permissions(tree / top / "lib" / "talvora" / "binaries" / "libTalvora.so", fs::perms(0600));
    fs::permissions(tree / top / "share" / "doc" / "notes.txt", fs::perms(0666));
    fs::permissions(tree / top / "share", fs::perms(01777));
    fs::permissions(tree / top, fs::perms(0777));
    run_ok({"tar", "--owner=+4242", "--group=+4242", "-C", tree.string(), "-czf",
            package_path(version).string(), top});
    sign(version, key);
  }

  // Writes `entries` (as tests/updater/make_package.py reads them) as the package of `version`
  // and publishes it.
  void publish_entries(const std::string& version, const Json& entries) {
    // The same entries file is overwritten on each call.
    const fs::path entries_file = work_.path() / "package.json";
    write_file(entries_file, entries.dump());
    run_ok(
        {"/usr/bin/python3", MAKE_PACKAGE, entries_file.string(), package_path(version).string()});
    sign(version);
  }

  // The entries of a complete package of 2.3.0.
  static Json good_entries() {
    const std::string top = "talvora-2.3.0-linux-x86_64";
    // Three entries: the top folder, the program with mode 0755 and the library file.
    return Json::array({{{"name", top}, {"type", "dir"}},
                        {{"name", top + "/bin/talvora"}, {"data", "program"}, {"mode", 0755}},
                        {{"name", top + "/lib/talvora/binaries/libTalvora.so"}, {"data", "lib"}}});
  }

  // The entries of a complete package of 2.3.0 and `extra`.
  static Json good_entries_and(const Json& extra) {
    Json entries = good_entries();
    entries.push_back(extra);
    return entries;
  }

  // Installs with `s`, which must fail with an error that holds `error` and leave the
  // installation at `root` as `before` was.
  static void expect_refusal(const UpdaterSettings& s, const std::string& error,
                             const fs::path& root,
                             const std::map<std::string, std::string>& before) {
    // The snapshot comparison makes a leftover file, a changed mode or a moved `current` link fail
    // the case; the ASSERT returns from this helper only.
    auto result = Updater(s).download_and_install();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(error), std::string::npos) << result.error();
    EXPECT_EQ(snapshot(root), before);
  }

  // Signs the package of `version` with `key` and writes latest.json, through scripts/release.
  void sign(const std::string& version, const std::string& key = "release") {
    run_ok({"/usr/bin/python3", RELEASE_SCRIPT, "--key", (keys_ / (key + ".key")).string(),
            "--package", package_path(version).string(), "--url-base", base_url_, "--notes",
            "Fixes"});
  }

  void clear_served() const {
    // Removes the entries directly in served_, latest.json included, so no case sees the previous
    // one's files.
    for (const auto& entry : fs::directory_iterator(served_)) fs::remove(entry.path());
  }

  Json manifest() const { return Json::parse(read_file(served_ / "latest.json")); }
  void set_manifest(const Json& m) const { write_file(served_ / "latest.json", m.dump()); }
  // operator[] creates the keys if the manifest lacks them.
  Json& package_entry(Json& m) const { return m["platforms"]["linux-x86_64"]; }

  UpdaterSettings settings() const { return settings(root_); }
  // The settings of the installation of 2.2.0 under `root`.
  UpdaterSettings settings(const fs::path& root) const {
    UpdaterSettings s;
    s.endpoint = base_url_ + "/latest.json";
    s.public_key = public_key_;
    s.current_version = "2.2.0";
    // Allows the loopback endpoint; the refusal case that turns this off expects the loopback
    // error.
    s.dev_settings = true;
    s.extra_ca_file = ca_file_;
    const fs::path exe = root / "talvora-2.2.0" / "bin" / "talvora";
    // The installation is found from the 2.2.0 executable under `root`, as if that program were
    // the one running.
    s.installation = [exe] { return locate_installation(exe); };
    return s;
  }

  test::TempDir work_;
  fs::path root_, keys_, served_;
  std::string public_key_, ca_file_, base_url_;
  // Members are destroyed in reverse order, so the server is stopped before work_ removes the
  // folder it serves.
  test::ScopedProcess server_;
  int port_ = 0;
};

TEST_F(UpdaterTest, GoodUpdateInstallsInOneSwitchAndTheNewVersionStartsFromIt) {
  publish("2.3.0");
  const Updater updater(settings());
  // check() yields an error, no offer, or an offer: the outer test is for errors, has_value() for
  // whether an update is offered.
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
  // Modes and owner are the updater's, whatever the package says: 0755 for folders and the
  // program, 0644 for the rest, all the user's.
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "talvora-2.3.0")) {
    struct stat st {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
    const bool executable = S_ISDIR(st.st_mode) || entry.path().filename() == "talvora";
    // Masking with 07777 keeps setuid, setgid and sticky bits in the comparison, so any carried
    // over from the package fails it.
    EXPECT_EQ(st.st_mode & 07777, executable ? 0755u : 0644u) << entry.path();
    EXPECT_EQ(st.st_uid, ::geteuid()) << entry.path();
    EXPECT_EQ(st.st_gid, ::getegid()) << entry.path();
  }

  // The restart: the installed executable supervises the new version's first start.
  auto run = test::run_command(
      {(root_ / "talvora-2.2.0" / "bin" / "talvora").string(), "--finish-update", "--version"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // Only the fake app of 2.3.0 prints "talvora 2.3.0", so this shows the new version ran.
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
  // run_command hands over this process's environment unchanged, so the variable set above reaches
  // the fake app, which then ends with code 3 before confirming its start.
  auto run = test::run_command(
      {(root_ / "talvora-2.2.0" / "bin" / "talvora").string(), "--finish-update", "--version"});
  ::unsetenv("TALVORA_TEST_FAIL_START");
  // The previous version ran instead, and the installation is as it was.
  EXPECT_EQ(run.exit_code, 0) << run.output;
  // The output names 2.2.0, the installed version, not the package's.
  EXPECT_NE(run.output.find("talvora 2.2.0"), std::string::npos) << run.output;
  // The snapshot taken before publishing matches again: talvora-2.3.0 is gone and `current` points
  // back at talvora-2.2.0.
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
         // Flipping one bit in the middle keeps the file's size and name but breaks its signature.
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
         // The version is changed after signing, so the manifest no longer matches the signed
         // trusted comment, which names 2.3.0.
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
         // Two "version" keys in one object, which the expected error counts as malformed.
         write_file(served_ / "latest.json", R"({"version": "2.3.0", "version": "2.3.0"})");
       },
       "The update manifest is malformed"},
      {"manifest without this platform",
       [&](UpdaterSettings&) {
         publish("2.3.0");
         auto m = manifest();
         // The package entry moves under another platform key, leaving none for linux-x86_64.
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
         // Nothing is published; the endpoint is a port nothing listens on.
         s.endpoint = "https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
       },
       "Could not reach the update server"},
      {"download cut in the middle",
       [&](UpdaterSettings&) {
         publish("2.3.0");
         auto m = manifest();
         // A URL under /cut/, which the expected error ties to a download broken off midway.
         package_entry(m)["url"] = base_url_ + "/cut/" + name;
         set_manifest(m);
       },
       "The update download was interrupted"},
  };
  // The same `before` is checked after every case, so a case that left anything behind also fails
  // the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_served();
    UpdaterSettings s = settings();
    c.prepare(s);
    expect_refusal(s, c.error, root_, before);
  }
}

TEST_F(UpdaterTest, SignedPackagesWithLinksOddEntriesOrStrayNamesAreRefused) {
  const auto before = snapshot(root_);
  const std::string top = "talvora-2.3.0-linux-x86_64";
  // A complete version outside the installation for links to point at.
  const fs::path outside = work_.path() / "outside" / top;
  fs::create_directories(outside / "bin");
  fs::copy_file(FAKE_UPDATE_APP, outside / "bin" / "talvora");
  write_file(outside / "lib" / "talvora" / "binaries" / "libTalvora.so", "library");

  // Entries built here always carry a type and data, even empty data.
  auto entry = [](const std::string& name, const char* type, const std::string& data = "") {
    return Json{{"name", name}, {"type", type}, {"data", data}};
  };
  Json linked_library = good_entries();
  // Index 2 is the library entry of good_entries, replaced by a link to the outside copy.
  linked_library[2] = entry(linked_library[2]["name"].get<std::string>(), "symlink",
                            (outside / "lib" / "talvora" / "binaries" / "libTalvora.so").string());
  Json file_for_folder = good_entries();
  // Placed before the library, so "lib" is already a file when a path inside it arrives.
  file_for_folder.insert(file_for_folder.begin() + 1, entry(top + "/lib", "file", "a file"));
  // Each "/d" adds 2 bytes, so the path ends 1 or 2 bytes past kMaxNameBytes while no single name
  // in it is long.
  std::string deep = top;  // short folder names, too many of them
  while (deep.size() <= kMaxNameBytes) deep += "/d";
  struct Case {
    const char* name;
    Json entries;
    std::string error;
  };
  // In the NUL case the expected error names bin/talvora, so the entry's name counts only up to
  // its NUL byte. The last case adds kMaxEntries entries from the {i} pattern on top of the three
  // good ones.
  const Case cases[] = {
      {"top folder linked to a version outside",
       Json::array({entry(top, "symlink", outside.string())}),
       "\"" + top + "\" is a symbolic link"},
      {"library linked to a file outside", linked_library, "libTalvora.so\" is a symbolic link"},
      {"hard link", good_entries_and(entry(top + "/bin/copy", "hardlink", top + "/bin/talvora")),
       "\"" + top + "/bin/copy\" is a hard link"},
      {"named pipe", good_entries_and(entry(top + "/run", "fifo")),
       "\"" + top + "/run\" is neither a regular file nor a folder"},
      {"absolute name", good_entries_and(entry("/" + top + "/bin/extra", "file")),
       "lies outside " + top + "/"},
      {"name climbing out", good_entries_and(entry(top + "/../talvora-2.3.0/bin/talvora", "file")),
       "lies outside " + top + "/"},
      {"name beside the top folder", good_entries_and(entry(top + "-extra/readme", "file")),
       "lies outside " + top + "/"},
      {"program twice", good_entries_and(entry(top + "/bin/talvora", "file", "another program")),
       "\"" + top + "/bin/talvora\" appears twice"},
      {"program twice, the second name cut at a NUL",
       good_entries_and(
           entry(top + "/bin/talvora" + std::string(1, '\0') + ".orig", "file", "another")),
       "\"" + top + "/bin/talvora\" appears twice"},
      {"file where a folder is expected", file_for_folder,
       "\"" + top + "/lib\" is a file, yet \"" + top + "/lib/talvora/binaries/libTalvora.so\""},
      {"folder name too long", good_entries_and(entry(top + "/" + std::string(300, 'a'), "file")),
       "is too long"},
      {"path too long", good_entries_and(entry(deep, "file")), "is too long"},
      {"more entries than allowed",
       good_entries_and(Json{{"name", top + "/share/{i}"}, {"count", kMaxEntries}}),
       "it holds more than " + std::to_string(kMaxEntries) + " files and folders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_served();
    publish_entries("2.3.0", c.entries);
    expect_refusal(settings(), c.error, root_, before);
  }
}

TEST_F(UpdaterTest, BombsAndPackagesLargerThanTheFreeSpaceNeverFillTheFileSystem) {
  const fs::path mount_point = work_.path() / "small";
  // A 64 MiB tmpfs is the small file system; mounting needs privileges, so the test is skipped
  // where the mount fails.
  const SmallFileSystem small(mount_point, "size=64m");
  if (!small.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here: " << small.error();
  const fs::path root = mount_point / "talvora";
  // The installed program here is a short text file, since this test never runs it.
  write_file(work_.path() / "program", "program 2.2.0");
  make_installation(root, work_.path() / "program");
  const auto before = snapshot(root);
  // The floor the updater must keep free: the smaller of kKeepFreeBytes and kKeepFreePercent per
  // cent of capacity, the division done first; for a capacity of 67108864 bytes, capacity / 100 is
  // 671088.
  const std::uintmax_t keep_free =
      std::min<std::uintmax_t>(kKeepFreeBytes, fs::space(root).capacity / 100 * kKeepFreePercent);

  const std::string top = "talvora-2.3.0-linux-x86_64";
  struct Case {
    const char* name;
    Json extra;
    const char* error;
  };
  const Case cases[] = {
      {"256 MiB of zeros in a package of about 1 MiB",
       {{"name", top + "/share/zeros"}, {"zeros", 256 << 20}},
       "the limit for a package of its size"},
      {"a sparse file that declares 10 bytes and reaches past 1 GiB",
       {{"name", top + "/share/sparse"}, {"data", "0123456789"}, {"sparse_lie", 1 << 30}},
       "the limit for a package of its size"},
      // 54 MiB from a package of over 14 MiB, on a file system with less than 50 MiB left.
      {"within 4 times its size, beyond the free space",
       {{"name", top + "/share/data"}, {"random", 14 << 20}, {"zeros", 40 << 20}},
       "There is not enough free space for the update"},
  };
  // Started before the first case, so it samples through every refusal and the final install.
  FreeSpaceWatch watch(mount_point);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_served();
    publish_entries("2.3.0", good_entries_and(c.extra));
    expect_refusal(settings(root), c.error, root, before);
  }
  // A package that fits is installed on the same file system.
  clear_served();
  publish_entries("2.3.0", good_entries());
  auto installed = Updater(settings(root)).download_and_install();
  EXPECT_TRUE(installed) << installed.error();
  EXPECT_EQ(fs::read_symlink(root / "current"), "talvora-2.3.0");
  // The free space never fell below the floor at any sample, refusals and the install included.
  EXPECT_GE(watch.least(), keep_free);
}

TEST_F(UpdaterTest, DownloadsThatTrickleAreGivenUpAtTheirTimeLimit) {
  const auto before = snapshot(root_);
  publish("2.3.0");
  // This copy of the manifest points the package at /slow/ and is served under its own name, so
  // the package case gets its manifest at normal speed.
  auto slow_package = manifest();
  package_entry(slow_package)["url"] = base_url_ + "/slow/talvora-2.3.0-linux-x86_64.tar.gz";
  write_file(served_ / "slow-package.json", slow_package.dump());
  struct Case {
    const char* name;
    std::function<void(UpdaterSettings&)> prepare;
  };
  const Case cases[] = {
      {"manifest",
       [&](UpdaterSettings& s) {
         s.endpoint = base_url_ + "/slow/latest.json";
         // Each case lowers only the limit of the stage it slows, to 2 s, which the expected
         // message names.
         s.manifest_time_limit = 2s;
       }},
      {"package",
       [&](UpdaterSettings& s) {
         s.endpoint = base_url_ + "/slow-package.json";
         s.package_time_limit = 2s;
       }},
  };
  // Nothing is cleared between the cases; both read what publish() wrote above.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterSettings s = settings();
    c.prepare(s);
    expect_refusal(s, "did not finish within 2 s", root_, before);
  }
}

TEST_F(UpdaterTest, SystemInstallationIsOfferedTheUpdateButLeftToThePackageManager) {
  publish("2.3.0");
  UpdaterSettings s = settings();
  // With the executable at /usr/bin/talvora, check() still offers 2.3.0, while installing answers
  // with an error naming the system's package manager.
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
  // Each publish overwrites latest.json; an equal or older version gives a successful check with
  // no offer, not an error.
  for (const char* version : {"2.2.0", "2.1.0"}) {
    publish(version);
    auto offer = Updater(settings()).check();
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_FALSE(offer->has_value()) << version;
  }
}

}  // namespace
}  // namespace talvora::updater
