// copy_to_clipboard, reached by name in the application's command table. With the real shell on a
// private X server, another X client (xclip) reads back exactly the text the command put on the
// CLIPBOARD selection, up to the largest text accepted; text the clipboard cannot hold as given is
// refused and the clipboard keeps what it had; once the window is gone, or without a display, the
// command answers an error instead of crashing or waiting. Arguments are refused before the shell
// is asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/gtk/gtk_shell.hpp"
#include "support/recording_shell.hpp"
#include "support/run_command.hpp"
#include "support/scoped_process.hpp"
#include "support/shell_on_xvfb.hpp"

namespace talvora {
namespace {

using commands::CommandResult;
using commands::Json;

constexpr std::size_t kLimit = std::size_t{16} << 20;  // 16 MiB

CommandResult copy(shell::Shell& shell, const Json& args) {
  commands::CommandTable table;
  commands::register_all_commands(table);
  AppState state;
  return test::run_command(table, "copy_to_clipboard", AppHandle{&shell, &state, {}}, args);
}

CommandResult copy_text(shell::Shell& shell, const std::string& text) {
  return copy(shell, {{"text", text}});
}

std::string error_of(const CommandResult& result) {
  return result ? "<succeeded>" : result.error().display();
}

// What another X client reads from the CLIPBOARD selection; its owner must be serving it.
std::string read_clipboard() {
  const auto read = test::run_command(
      {"timeout", "60", "xclip", "-o", "-selection", "clipboard", "-target", "UTF8_STRING"});
  if (read.exit_code != 0) return "<xclip ended with " + std::to_string(read.exit_code) + ">";
  return read.output;
}

// Equal texts; otherwise their sizes and where they part (a text may be megabytes long).
testing::AssertionResult same_text(const std::string& expected, const std::string& actual) {
  if (expected == actual) return testing::AssertionSuccess();
  const auto at =
      static_cast<std::size_t>(std::ranges::mismatch(expected, actual).in1 - expected.begin());
  return testing::AssertionFailure()
         << "expected " << expected.size() << " bytes, read " << actual.size()
         << "; they part at byte " << at << ", where the read text has \"" << actual.substr(at, 60)
         << "\"";
}

TEST(CopyToClipboardArguments, RefusedBeforeTheShellIsAsked) {
  const struct {
    Json args;
    std::string error;
  } cases[] = {
      {Json::object(), "invalid args `text` for command `copy_to_clipboard`: missing required key"},
      {{{"text", 42}}, "invalid args `text` for command `copy_to_clipboard`: expected a string"},
      {{{"text", nullptr}},
       "invalid args `text` for command `copy_to_clipboard`: expected a string"},
      {{{"text", std::string(kLimit + 1, 'x')}},
       "text too long for the clipboard: 16777217 bytes, at most 16777216 (16 MiB)"},
  };
  test::RecordingShell shell;
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(copy(shell, c.args)), c.error) << c.args.dump().substr(0, 40);
  }
  EXPECT_TRUE(shell.clipboard_texts().empty());
}

// First in this file: the display that the other tests open stays open for the whole process.
TEST(CopyToClipboardWithoutDisplay, AnswersAnError) {
  test::NoCommands router;
  shell::gtk::GtkShell shell({}, router);  // never run: no display was opened
  EXPECT_EQ(error_of(copy_text(shell, "text")), "Failed to copy to the clipboard: no display");
}

class CopyToClipboard : public testing::Test {
 protected:
  static void SetUpTestSuite() { test::use_private_display(); }

  // Runs the real shell; `work` runs on a thread of its own while the main loop serves the
  // clipboard, and the shell ends when it returns.
  void run(const std::function<void(shell::gtk::GtkShell&)>& work) {
    shell::ShellConfig config;
    config.identifier = "org.talvora.ClipboardTest";
    config.page_path = "blank.html";  // not in the page's resources: an error page, no app
    shell::gtk::GtkShell shell(config, router_);
    std::thread worker;
    auto status = test::run_until_exit(shell, "clipboard_test", [&] {
      worker = std::thread([&] {
        work(shell);
        shell.exit(0);
      });
    });
    if (worker.joinable()) worker.join();
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(*status, 0);
  }

  test::NoCommands router_;
};

// Exactly 16 MiB, nearly all of it in two- and four-byte characters.
std::string largest_text() {
  std::string text;
  while (text.size() + 6 <= kLimit) text += "é📸";
  text.append(kLimit - text.size(), 'x');
  return text;
}

TEST_F(CopyToClipboard, AnotherClientReadsExactlyTheCopiedText) {
  const std::vector<std::string> texts = {
      "Why do you want this role?",
      "Café, résumé — 📸 screenshot",
      "Q1: Tell me about yourself?\nA1: I build desktop apps.\n\n"
      "Q2: What is RAII?\nA2: Resources tied to object lifetime:\n  - files\n  - locks\n",
      largest_text(),
  };
  std::vector<CommandResult> results;
  std::vector<std::string> read;
  run([&](shell::Shell& shell) {
    for (const auto& text : texts) {
      results.push_back(copy_text(shell, text));
      read.push_back(read_clipboard());
    }
  });
  ASSERT_EQ(read.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i << ": " << error_of(results[i]);
    EXPECT_EQ(*results[i], Json(nullptr)) << i;
    EXPECT_TRUE(same_text(texts[i], read[i])) << i;
  }
}

TEST_F(CopyToClipboard, TextItCannotHoldAsGivenIsRefusedAndTheClipboardKeepsItsText) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string("before\0after", 12),
       "Failed to copy to the clipboard: the text holds a NUL character"},
      {"caf\xc3", "Failed to copy to the clipboard: the text is not valid UTF-8"},
      {"\xed\xa0\x80 lone surrogate",
       "Failed to copy to the clipboard: the text is not valid UTF-8"},
  };
  CommandResult kept;
  std::vector<std::string> errors;
  std::string read;
  run([&](shell::Shell& shell) {
    kept = copy_text(shell, "kept");
    for (const auto& c : cases) errors.push_back(error_of(copy_text(shell, c.text)));
    read = read_clipboard();
  });
  ASSERT_TRUE(kept.has_value()) << error_of(kept);
  ASSERT_EQ(errors.size(), std::size(cases));
  for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], cases[i].error) << i;
  EXPECT_EQ(read, "kept");
}

TEST_F(CopyToClipboard, AnswersAnErrorOnceTheWindowIsGone) {
  std::string on_main, from_thread;
  run([&](shell::gtk::GtkShell& shell) {
    shell.call_on_main([&] {
      gtk_widget_destroy(static_cast<GtkWidget*>(shell.window("main")->native_handles().window));
      on_main = error_of(copy_text(shell, "late"));
    });
    from_thread = error_of(copy_text(shell, "late"));
  });
  EXPECT_EQ(on_main, "Failed to copy to the clipboard: the window was destroyed");
  EXPECT_EQ(from_thread, "Failed to copy to the clipboard: the window was destroyed");
}

}  // namespace
}  // namespace talvora
