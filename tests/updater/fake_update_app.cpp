// Stands in for a newer Talvora in an update package: it reports its start like the real
// application does (or, with TALVORA_TEST_FAIL_START set, ends before that) and prints its version.
#include <cstdlib>
#include <iostream>

#include "updater/first_start.hpp"

int main() {
  if (std::getenv("TALVORA_TEST_FAIL_START") != nullptr) return 3;
  talvora::updater::confirm_started();
  std::cout << "talvora " << TALVORA_FAKE_VERSION << std::endl;
  return 0;
}
