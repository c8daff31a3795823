#include <cstdio>
#include <exception>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  try {
    return talvora::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Talvora: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "error while running Talvora: unknown error\n");
  }
  return 1;
}
