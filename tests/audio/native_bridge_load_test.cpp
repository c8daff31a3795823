// Loading the capture library: nothing happens before the first load, a library without one of
// the seven functions is refused (and tried again next time), and racing first calls load once.
// The bound table lives for the whole process, so each case runs in a child process of its own,
// in which the library was never loaded: the cases hold in any order.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "audio_test_support.hpp"
#include "capture/native_bridge.hpp"
#include "fake_capture_control.hpp"

namespace {
std::atomic<int> capture_library_opens{0};
}

// Counts the loader's opens of a capture library made by this process, then forwards.
extern "C" void* dlopen(const char* file, int mode) {
  using Open = void* (*)(const char*, int);
  static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "dlopen"));
  if (file != nullptr && std::string_view(file).ends_with("binaries/libTalvora.so")) {
    capture_library_opens.fetch_add(1);
  }
  return real(file, mode);
}

namespace talvora::capture {
namespace {

using namespace talvora::test;

// Runs body in a forked child and expects it to end without a failed check.
template <class Body>
void in_fresh_process(Body body) {
  EXPECT_EXIT(
      {
        body();
        std::fflush(stdout);
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NativeBridgeLoad, StopsBeforeAnyLoadDoNothing) {
  in_fresh_process([] {
    ASSERT_FALSE(get_fns().has_value());
    stop_mic_capture_native();
    stop_system_audio_capture();
    EXPECT_FALSE(get_fns().has_value());
    EXPECT_EQ(get_fns().error().display(), "Audio error: Shared library is not loaded");
    EXPECT_FALSE(get_last_mic_error_description().has_value());
  });
}

TEST(NativeBridgeLoad, ALibraryWithoutOneFunctionIsRefusedAtTheFirstMissingName) {
  in_fresh_process([] {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = load_dylib(fake_library_missing_exports_path());
      ASSERT_FALSE(loaded.has_value());
      EXPECT_TRUE(loaded.error().display().starts_with("Audio error: dlsym(tv_stop_mic) failed: "))
          << loaded.error().display();
      EXPECT_FALSE(get_fns().has_value());
    }
    auto bad_file = load_dylib("/nonexistent/libTalvora.so");
    ASSERT_FALSE(bad_file.has_value());
    EXPECT_TRUE(bad_file.error().display().starts_with("Audio error: dlopen failed: "));
    auto nul = load_dylib(std::string("/tmp/lib\0Talvora.so", 19));
    ASSERT_FALSE(nul.has_value());
    EXPECT_TRUE(nul.error().display().starts_with("Audio error: invalid shared library path: "));
  });
}

TEST(NativeBridgeLoad, RacingFirstCallsLoadTheLibraryOnceAndShareTheTable) {
  in_fresh_process([] {
    FakeCaptureLibrary fake;  // the test's own open of the file
    fake.set_screen(0, "c2NyZWVu");
    const int opens_before = capture_library_opens.load();
    constexpr int kRacers = 8;
    std::barrier start_line(kRacers);
    std::atomic<int> ok{0};
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&] {
        start_line.arrive_and_wait();
        auto shot = capture_screen_native(fake_library_path());
        if (shot && *shot == "c2NyZWVu") ok.fetch_add(1);
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(ok.load(), kRacers);
    EXPECT_EQ(capture_library_opens.load() - opens_before, 1);
    auto first = get_fns();
    ASSERT_TRUE(first.has_value());
    // A later load with another path keeps the bound table.
    ASSERT_TRUE(load_dylib(fake_library_missing_exports_path()).has_value());
    EXPECT_EQ(get_fns()->handle, first->handle);
    EXPECT_EQ(capture_library_opens.load() - opens_before, 1);
  });
}

}  // namespace
}  // namespace talvora::capture
