/*
 * Runs the application and turns any exception that escapes run into a logged error and exit
 * status 1.
 */
#include <exception>

#include "app/startup.hpp"
#include "base/log.hpp"

int main(int argc, char** argv) {
  try {
    return talvora::run(argc, argv);
  } catch (const std::exception& e) {
    talvora::logs::err({"error while running Talvora: ", e.what()});
  } catch (...) {
    talvora::logs::err("error while running Talvora: unknown error");
  }
  return 1;
}
