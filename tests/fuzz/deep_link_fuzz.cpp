// Deep-link and second-launch argument handling: the input is split at NUL bytes into the
// arguments of a launch, a second launch and the URLs of an "open" request.
#include <cstdint>
#include <string>
#include <vector>

#include "app/deep_link.hpp"
#include "base/invoke_args.hpp"
#include "fuzz_shell.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvora;
  static const bool silenced = (fuzz::silence_stdout(), true);
  (void)silenced;
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(std::move(current));

  fuzz::FuzzShell shell;
  AppState state;
  const AppHandle app{&shell, &state, {}, {}};
  deep_link::store_launch_urls(app, args);
  deep_link::handle_second_instance(app, args, "/");
  nlohmann::json urls = nlohmann::json::array();
  for (const auto& a : args) urls.push_back(a);
  deep_link::handle_new_urls(app, urls);
  // The same arguments as the JSON text a listener may receive.
  deep_link::handle_new_urls(app, nlohmann::json(talvora::json_text(urls)));
  if (auto pending = state.pending_deep_link.take();
      pending && !deep_link::is_auth_callback(*pending)) {
    std::abort();
  }
  return 0;
}
