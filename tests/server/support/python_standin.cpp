/*
 * Runs a Python script as a child process and returns the JSON it wrote. The JSON request goes in
 * on the script's standard input, and its output is captured to a file in a temporary directory. A
 * non-zero exit or output that is not JSON fails the test through EXPECT rather than by throwing.
 */
#include "server/support/python_standin.hpp"

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scoped_process.hpp"
#include "support/temp_dir.hpp"

namespace talvora::test {

nlohmann::json run_python(const std::string& script, const std::vector<std::string>& args,
                          const nlohmann::json& request) {
  TempDir dir;
  SpawnOptions options;
  options.output_file = (dir.path() / "out.json").string();
  options.stdin_text = request.dump();
  options.keep_stderr = true;
  std::vector<std::string> argv{"/usr/bin/python3", script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto python = ScopedProcess::spawn(argv, options);
  EXPECT_EQ(python.wait(std::chrono::seconds(60)), 0) << script;
  std::ifstream in(options.output_file);
  std::stringstream text;
  text << in.rdbuf();
  // Parsing without exceptions turns bad output into a discarded value, which the next check
  // reports together with the text the script wrote.
  auto answer = nlohmann::json::parse(text.str(), nullptr, false);
  EXPECT_FALSE(answer.is_discarded()) << script << " wrote: " << text.str();
  return answer;
}

}  // namespace talvora::test
