/*
 * Answers the page's updater operations. Operations other than check and download_and_install are
 * refused at once on the caller's thread. Those two are posted to a pool of one worker thread, so
 * they run one at a time in arrival order, and respond is called from that thread with a JSON text
 * or an error string.
 */
#include "updater/facility.hpp"
#include "base/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace talvora::updater {

namespace {

// Invalid UTF-8 in an error text is replaced rather than making dump throw.
std::string error_json(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json offer_json(const UpdateOffer& offer) {
  return {{"version", offer.version},
          {"currentVersion", offer.current_version},
          {"date", offer.pub_date},
          {"body", offer.notes}};
}

}  // namespace

struct UpdaterFacility::Worker {
  boost::asio::thread_pool pool{1};
};

UpdaterFacility::UpdaterFacility(UpdaterSettings settings)
    : updater_(std::move(settings)), worker_(std::make_unique<Worker>()) {}

// Waits for queued and running operations before the updater they use is destroyed.
UpdaterFacility::~UpdaterFacility() { worker_->pool.join(); }

void UpdaterFacility::handle(std::string_view operation, const nlohmann::json& /*args*/,
                             Respond respond) {
  const std::string op(operation);
  if (op != "check" && op != "download_and_install") {
    respond(false, error_json("plugin:updater|" + op + " is not available on this platform"));
    return;
  }
  boost::asio::post(worker_->pool, [this, op, respond = std::move(respond)]() {
    try {
      if (op == "check") {
        auto offer = updater_.check();
        if (!offer) return respond(false, error_json(offer.error()));
        // No offer is answered as JSON null.
        const nlohmann::json value = *offer ? offer_json(**offer) : nlohmann::json();
        return respond(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      }
      auto installed = updater_.download_and_install();
      if (!installed) {
        logs::err({"[updater] ", installed.error()});
        return respond(false, error_json(installed.error()));
      }
      respond(true, "null");
    } catch (const std::exception& e) {
      respond(false, error_json(std::string("The update failed: ") + e.what()));
    }
  });
}

}  // namespace talvora::updater
