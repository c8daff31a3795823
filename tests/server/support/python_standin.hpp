// A Python stand-in's own functions run on a test's input, so that a test can compare the server
// with what the stand-in makes of the same thing.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvora::test {

// Runs `script` with `args` under python3, `request` (as JSON) on its standard input, and waits
// up to a minute; the JSON it wrote to its standard output. A script that fails or writes no JSON
// fails the test, and the value is then a discarded one.
nlohmann::json run_python(const std::string& script, const std::vector<std::string>& args,
                          const nlohmann::json& request);

}  // namespace talvora::test
