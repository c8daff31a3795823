// Saving a transcript: where the file lands, what replaces what, and how failures leave things.
#include "commands/transcript.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/recording_shell.hpp"
#include "support/run_command.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"

namespace talvora {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Sorted so comparisons do not depend on the order the directory is iterated in.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

class ExportTest : public ::testing::Test {
 protected:
  // Each test starts with an empty Downloads folder inside a fresh scratch folder.
  void SetUp() override { fs::create_directory(downloads()); }
  fs::path downloads() const { return scratch.path() / "Downloads"; }

  test::TempDir scratch;
};

// Only the last component of the name is used: folders, "..", and absolute prefixes are dropped.
// "trailing/./" resolves to "trailing". Afterwards scratch holds nothing but Downloads.
TEST_F(ExportTest, FileLandsDirectlyInTheFolderUnderTheLastPartOfTheName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"interview.txt", "interview.txt"},
      {"notes/2024/interview.md", "interview.md"},
      {"../escape.txt", "escape.txt"},
      {"../../../../tmp/escape2.txt", "escape2.txt"},
      {"/etc/absolute.txt", "absolute.txt"},
      {"trailing/./", "trailing"},
      {"name with spaces ü.txt", "name with spaces ü.txt"},
  };
  for (const auto& [filename, expected] : cases) {
    auto written = commands::write_transcript_file(downloads(), filename, "Q: why?\nA: because");
    ASSERT_TRUE(written.has_value()) << filename << ": " << written.error().display();
    EXPECT_EQ(*written, downloads() / expected) << filename;
    EXPECT_EQ(read_file(downloads() / expected), "Q: why?\nA: because") << filename;
  }
  EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"Downloads"});
  EXPECT_FALSE(fs::exists("/tmp/escape2.txt"));
}

// The shorter second content fully replaces the longer first one. Only t.txt remains, so no
// temporary file is left behind.
TEST_F(ExportTest, SecondExportReplacesTheFileAndLeavesNoTemporaryFiles) {
  ASSERT_TRUE(
      commands::write_transcript_file(downloads(), "t.txt", "first, and longer").has_value());
  ASSERT_TRUE(commands::write_transcript_file(downloads(), "t.txt", "second").has_value());
  EXPECT_EQ(read_file(downloads() / "t.txt"), "second");
  EXPECT_EQ(entries(downloads()), std::vector<std::string>{"t.txt"});
}

// Empty content still produces a regular file, of size 0.
TEST_F(ExportTest, EmptyContentGivesAnEmptyFile) {
  auto written = commands::write_transcript_file(downloads(), "empty.txt", "");
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(fs::is_regular_file(*written));
  EXPECT_EQ(fs::file_size(*written), 0u);
}

TEST_F(ExportTest, NamesWithoutAFinalComponentFailWithIo) {
  const std::vector<std::string> names = {
      "", ".", "..", "...", "/", "///", "./", "./..", "a/..", "a/b/../..", std::string("x\0y", 3)};
  for (const auto& name : names) {
    auto written = commands::write_transcript_file(downloads(), name, "content");
    ASSERT_FALSE(written.has_value()) << '"' << name << '"';
    EXPECT_EQ(written.error().kind(), AppError::Kind::Io) << name;
    EXPECT_TRUE(written.error().display().starts_with("IO error: ")) << name;
  }
  // A refused name creates nothing, neither in Downloads nor next to it.
  EXPECT_TRUE(entries(downloads()).empty());
  EXPECT_EQ(entries(scratch.path()), std::vector<std::string>{"Downloads"});
}

TEST_F(ExportTest, WriteFailingMidwayKeepsTheOldFile) {
  write_file(downloads() / "t.txt", "old transcript");
  // The file-size limit makes the write fail part of the way through, as a full disk would.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_action {};
  // SIGXFSZ is ignored so that going over the size limit makes the write return an error instead
  // of killing the test process.
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous_action), 0);
  rlimit previous_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit small = previous_limit;
  // The 4096-byte soft limit is far below the 100000 bytes written, so the write fails partway
  // through.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);

  auto written = commands::write_transcript_file(downloads(), "t.txt", std::string(100'000, 'x'));

  ::setrlimit(RLIMIT_FSIZE, &previous_limit);
  ::sigaction(SIGXFSZ, &previous_action, nullptr);
  // The text is the system message for a file that is too big. The old content survives, and no
  // partial or temporary file stays in the folder.
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "IO error: File too large");
  EXPECT_EQ(read_file(downloads() / "t.txt"), "old transcript");
  EXPECT_EQ(entries(downloads()), std::vector<std::string>{"t.txt"});
}

TEST_F(ExportTest, MissingFolderFailsWithIo) {
  auto missing = commands::write_transcript_file(scratch.path() / "nope", "t.txt", "x");
  ASSERT_FALSE(missing.has_value());
  // A folder that does not exist is reported with the system's "No such file or directory" text.
  EXPECT_EQ(missing.error().display(), "IO error: No such file or directory");
}

TEST_F(ExportTest, UnwritableFolderFailsWithIoAndKeepsTheOldFile) {
  // Root ignores folder permission bits, so the test could not fail the write as root.
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  write_file(downloads() / "t.txt", "old transcript");
  // Read and search only: no new file, temporary or final, can be created in the folder.
  fs::permissions(downloads(), fs::perms::owner_read | fs::perms::owner_exec);
  auto written = commands::write_transcript_file(downloads(), "t.txt", "new");
  // Write permission is restored before any ASSERT can return early, so the scratch folder can
  // still be removed.
  fs::permissions(downloads(), fs::perms::owner_all);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "IO error: Permission denied");
  EXPECT_EQ(read_file(downloads() / "t.txt"), "old transcript");
}

TEST_F(ExportTest, FolderThatIsNotUtf8IsRefusedBeforeWriting) {
  // The folder name contains a byte that is not valid UTF-8. The refusal happens before anything
  // is written into it.
  const fs::path folder = scratch.path() / std::string("caf\xe9");
  fs::create_directory(folder);
  auto written = commands::write_transcript_file(folder, "t.txt", "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "path contains invalid UTF-8 characters");
  EXPECT_TRUE(entries(folder).empty());
}

// The command itself: the XDG download folder, and the working directory when none is set.
class ExportCommandTest : public ::testing::Test {
 protected:
  // GLib reads the configuration folder's location once; point it at a scratch folder first.
  static void SetUpTestSuite() {
    // The static TempDir lives for the whole process. Setting the variable before any test runs
    // means GLib reads this location on its first lookup.
    static const test::TempDir config;
    ::setenv("XDG_CONFIG_HOME", (config.path() / "config").c_str(), 1);
  }
  // Writes the user-dirs.dirs file and then clears GLib's cache so the next lookup reads the new
  // file.
  void use_user_dirs(const std::string& text) {
    fs::create_directories(config_home());
    write_file(config_home() / "user-dirs.dirs", text);
    g_reload_user_special_dirs_cache();
  }
  // Taken from GLib, so the file is written exactly where GLib will look for it.
  static fs::path config_home() { return fs::path(g_get_user_config_dir()); }
  commands::CommandResult run(const commands::Json& args) {
    commands::CommandTable table;
    commands::register_transcript_commands(table);
    return test::run_command(table, "export_transcript", AppHandle{&shell, &state, {}}, args);
  }

  test::TempDir scratch;
  test::RecordingShell shell;
  AppState state;
};

// A download folder with a non-ASCII but valid UTF-8 name is accepted. "sub/talk.txt" lands as
// talk.txt, and the answer is the full path.
TEST_F(ExportCommandTest, WritesIntoTheXdgDownloadFolderAndAnswersTheFullPath) {
  const fs::path downloads = scratch.path() / "Fichiers reçus";
  fs::create_directory(downloads);
  use_user_dirs("XDG_DOWNLOAD_DIR=\"" + downloads.string() + "\"\n");

  auto answer = run({{"content", "hello"}, {"filename", "sub/talk.txt"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(*answer, commands::Json((downloads / "talk.txt").string()));
  EXPECT_EQ(read_file(downloads / "talk.txt"), "hello");
}

TEST_F(ExportCommandTest, FallsBackToTheWorkingDirectory) {
  // GLib keeps a download folder it has seen once for the rest of the process, so this runs in
  // a fresh process of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs this block in a new process. Only a desktop folder is configured, so
  // no download folder exists and the working directory is used. std::exit skips destructors, so
  // the block removes scratch itself. The exit code carries the result, and stderr shows the
  // answer.
  EXPECT_EXIT(
      {
        use_user_dirs("XDG_DESKTOP_DIR=\"" + scratch.path().string() + "\"\n");
        fs::current_path(scratch.path());
        auto answer = run({{"content", "hello"}, {"filename", "talk.txt"}});
        const bool ok = answer.has_value() &&
                        *answer == commands::Json((scratch.path() / "talk.txt").string()) &&
                        read_file(scratch.path() / "talk.txt") == "hello";
        std::cerr << (answer ? answer->dump() : answer.error().display()) << '\n';
        fs::current_path("/");
        fs::remove_all(scratch.path());
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ExportCommandTest, FailureArrivesAsIoDisplayText) {
  // The configured folder is used even though it does not exist. The failure comes back as IO
  // display text.
  use_user_dirs("XDG_DOWNLOAD_DIR=\"" + (scratch.path() / "missing").string() + "\"\n");
  auto answer = run({{"content", "hello"}, {"filename", "talk.txt"}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().display(), "IO error: No such file or directory");
}

}  // namespace
}  // namespace talvora
