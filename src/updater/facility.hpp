// The updater facility behind "plugin:updater|check" and "plugin:updater|download_and_install".
// Each operation runs on the facility's own thread (downloads block), one at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "updater/updater.hpp"

namespace talvora::updater {

class UpdaterFacility {
 public:
  using Respond = std::function<void(bool ok, std::string json)>;

  explicit UpdaterFacility(UpdaterSettings settings);
  ~UpdaterFacility();
  UpdaterFacility(const UpdaterFacility&) = delete;
  UpdaterFacility& operator=(const UpdaterFacility&) = delete;

  // `operation` is the part after "plugin:updater|". Answers through `respond` exactly once:
  // "check" with null or {version, currentVersion, date, body}; "download_and_install" with null.
  void handle(std::string_view operation, const nlohmann::json& args, Respond respond);

 private:
  struct Worker;
  Updater updater_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace talvora::updater
