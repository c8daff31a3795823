/*
 * Loads the server's configuration from an optional key = value file and from TALVORA_SERVER_
 * variables, checks it, and describes it for the start-up log. One key table drives all of this.
 * Each entry pairs a name with a setter that parses text into a Config field and a function that
 * renders that field, and marks whether <name>_file is accepted. Both sources are first gathered
 * as raw text with its origin. The environment's entries then win over the file's. Only after that
 * is each text parsed into a Config that starts from its defaults, followed by checks that involve
 * more than one key.
 */
#include "config/config.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "config/values.hpp"

// POSIX leaves environ for the program to declare; process_environment walks it.
extern char** environ;

namespace talvora::server::config {

namespace {

constexpr std::string_view env_prefix = "TALVORA_SERVER_";
constexpr std::string_view file_suffix = "_file";
// The default upper bound for number_key: any int64 value.
constexpr std::int64_t no_limit = std::numeric_limits<std::int64_t>::max();

// One key: how its text becomes a value and how the value is shown in the start-up line.
struct Key {
  std::string_view name;
  bool secret;  // may be given as <name>_file
  std::function<std::expected<void, std::string>(Config&, std::string_view)> set;
  std::function<std::string(const Config&)> show;
};

// A key whose text `parse` turns into the field's value, shown in the start-up line by `show`.
template <class T, class Parse, class Show>
Key parsed_key(std::string_view name, bool secret, T Config::*field, Parse parse, Show show) {
  // The setter writes the field only when parsing succeeds, so a failed key leaves the default
  // untouched. Its error text carries no key name; load adds the name and the origin.
  return {name, secret,
          [field, parse](Config& c, std::string_view text) -> std::expected<void, std::string> {
            auto value = parse(text);
            if (!value) return std::unexpected(value.error());
            c.*field = std::move(*value);
            return {};
          },
          [field, show](const Config& c) -> std::string { return show(c.*field); }};
}

// Never fails, so any text, the empty one included, is a value for keys parsed this way.
std::expected<std::string, std::string> as_text(std::string_view text) { return std::string(text); }

std::string shown_as_is(const std::string& value) { return value; }
// Secrets are shown only as empty or not, so the start-up line never carries their value.
std::string set_or_not(const std::string& value) { return value.empty() ? "(not set)" : "(set)"; }

Key text_key(std::string_view name, std::string Config::*field) {
  return parsed_key(name, false, field, as_text, shown_as_is);
}

// By default min is zero and max is the largest int64; both go to parse_number each time the key
// is read.
Key number_key(std::string_view name, std::int64_t Config::*field, std::int64_t min = 0,
               std::int64_t max = no_limit) {
  return parsed_key(
      name, false, field, [=](std::string_view text) { return parse_number(text, min, max); },
      [](std::int64_t value) { return std::to_string(value); });
}

const std::vector<Key>& keys() {
  // Built on first use and kept for the process. Its order is the order describe prints in, and
  // find_key searches it from the start.
  static const std::vector<Key> table = {
      parsed_key("listen", false, &Config::listen, parse_host_ports, show_host_ports),
      parsed_key("public_url", false, &Config::public_url, parse_public_url, shown_as_is),
      parsed_key("database", true, &Config::database, parse_database, redact_database),
      parsed_key("jwt_secret", true, &Config::jwt_secret, parse_jwt_secret, set_or_not),
      parsed_key("recognition_secret", true, &Config::recognition_secret, as_text, set_or_not),
      text_key("anon_key", &Config::anon_key),
      parsed_key(
          "cors_origins", false, &Config::cors_origins,
          [](std::string_view text) -> std::expected<std::vector<std::string>, std::string> {
            return split_list(text);
          },
          join_list),
      number_key("access_token_ttl_seconds", &Config::access_token_ttl_seconds, 1),
      number_key("refresh_token_ttl_days", &Config::refresh_token_ttl_days, 1),
      number_key("initial_credits", &Config::initial_credits),
      number_key("free_session_seconds", &Config::free_session_seconds),
      number_key("free_cooldown_seconds", &Config::free_cooldown_seconds),
      number_key("full_block_seconds", &Config::full_block_seconds),
      number_key("full_cap_seconds", &Config::full_cap_seconds),
      number_key("out_of_credit_grace_seconds", &Config::out_of_credit_grace_seconds),
      number_key("store_after_end_seconds", &Config::store_after_end_seconds),
      parsed_key("allow_private_fetch", false, &Config::allow_private_fetch, parse_bool,
                 [](bool value) -> std::string { return value ? "true" : "false"; }),
      text_key("tls_certificate", &Config::tls_certificate),
      text_key("tls_private_key", &Config::tls_private_key),
      number_key("blocking_threads", &Config::blocking_threads, 1, 256),
      number_key("io_threads", &Config::io_threads, 1, 256),
      parsed_key(
          "trusted_proxies", false, &Config::trusted_proxies,
          [](std::string_view text) -> std::expected<std::vector<std::string>, std::string> {
            return split_list(text);
          },
          join_list),
      parsed_key("metrics_token", true, &Config::metrics_token, as_text, set_or_not),
      number_key("database_pool_size", &Config::database_pool_size, 1, 256),
      number_key("sqlite_busy_timeout_ms", &Config::sqlite_busy_timeout_ms, 0, 3'600'000),
      number_key("recognition_key_ttl_seconds", &Config::recognition_key_ttl_seconds, 30, 86'400),
      number_key("session_sweep_seconds", &Config::session_sweep_seconds, 1, 3600),
      text_key("provider", &Config::provider),
      text_key("model_base_url", &Config::model_base_url),
      parsed_key("model_api_key", true, &Config::model_api_key, as_text, set_or_not),
      text_key("answer_model", &Config::answer_model),
      text_key("detect_model", &Config::detect_model),
      text_key("vision_model", &Config::vision_model),
      number_key("detect_timeout_ms", &Config::detect_timeout_ms, 100, 60'000),
      number_key("model_first_byte_seconds", &Config::model_first_byte_seconds, 1, 600),
      number_key("model_idle_seconds", &Config::model_idle_seconds, 1, 600),
      text_key("ocr_language", &Config::ocr_language),
      parsed_key("deepgram_api_key", true, &Config::deepgram_api_key, as_text, set_or_not),
      text_key("deepgram_project_id", &Config::deepgram_project_id),
      text_key("deepgram_url", &Config::deepgram_url),
  };
  return table;
}

// The pointer refers into the static table, so it stays valid for the whole process; an unknown
// name gives nullptr.
const Key* find_key(std::string_view name) {
  for (const Key& key : keys()) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

// A key's text and where it came from ("line 3 of /etc/x.conf", "TALVORA_SERVER_LISTEN").
struct Given {
  std::string value;
  std::string origin;
};

// Every configuration error is a bad_request whose text starts with the key, e.g. "provider: must
// be offline or openai".
Error config_error(std::string_view key, std::string_view reason) {
  return Error::bad_request(std::string(key) + ": " + std::string(reason));
}

Result<std::string> read_secret_file(std::string_view key, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(config_error(key, "cannot read " + path + ": " + std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  // One line ending is stripped: "abc\r\n" and "abc\n" both give "abc", while "abc\n\n" keeps one
  // "\n". The file is read in binary mode, so every other byte stays.
  if (value.ends_with('\n')) value.pop_back();
  if (value.ends_with('\r')) value.pop_back();
  return value;
}

// Records one `name = value` of one source (the file, or the environment) into `given`; a secret
// given as <key>_file is read here. `seen` catches a key given twice in the same source.
Result<void> take(std::map<std::string, Given>& given, std::map<std::string, std::string>& seen,
                  std::string_view name, std::string value, const std::string& origin) {
  std::string_view key_name = name;
  bool from_file = false;
  // A name is read as <key>_file only when it is not a key itself. jwt_secret_file becomes
  // jwt_secret read from a file, and listen_file is refused below because listen is not secret.
  if (!find_key(name) && name.ends_with(file_suffix)) {
    key_name = name.substr(0, name.size() - file_suffix.size());
    from_file = true;
  }
  const Key* key = find_key(key_name);
  if (key == nullptr || (from_file && !key->secret)) {
    return std::unexpected(config_error(name, "unknown key (" + origin + ")"));
  }
  // seen is keyed by the real key name, so jwt_secret and jwt_secret_file in one source count as
  // one key given twice, and the first origin goes into the message. Each source has its own seen,
  // so a key in both the file and the environment is allowed.
  auto [previous, fresh] = seen.emplace(std::string(key->name), origin);
  if (!fresh) {
    return std::unexpected(
        config_error(key->name, "given twice (" + previous->second + " and " + origin + ")"));
  }
  if (from_file) {
    // Here value is the path; errors name the _file form, as given.
    auto content = read_secret_file(name, value);
    if (!content) return std::unexpected(content.error());
    value = std::move(*content);
  }
  given[std::string(key->name)] = Given{std::move(value), origin};
  return {};
}

Result<void> read_file(const std::filesystem::path& path, std::map<std::string, Given>& given) {
  std::ifstream in(path);
  if (!in) {
    return std::unexpected(Error::bad_request("cannot read the configuration file " +
                                              path.string() + ": " + std::strerror(errno)));
  }
  std::map<std::string, std::string> seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    // Only a line whose first non-blank character is '#' is a comment; a '#' after a value stays
    // part of that value.
    std::string_view text = trim(line);
    if (text.empty() || text.starts_with('#')) continue;
    std::string origin = "line " + std::to_string(number) + " of " + path.string();
    // The split is at the first '=', so a value may itself contain '='. A line such as "= x" gives
    // an empty name, which take refuses as an unknown key.
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(Error::bad_request(origin + ": expected key = value"));
    }
    auto done =
        take(given, seen, trim(text.substr(0, eq)), std::string(trim(text.substr(eq + 1))), origin);
    if (!done) return done;
  }
  return {};
}

Result<void> read_environment(const Environment& env, std::map<std::string, Given>& given) {
  std::map<std::string, std::string> seen;
  for (const auto& [variable, value] : env) {
    if (!variable.starts_with(env_prefix)) continue;
    // The part after the prefix is lower-cased, so TALVORA_SERVER_JWT_SECRET_FILE becomes
    // jwt_secret_file; the prefix itself must match exactly.
    std::string name = variable.substr(env_prefix.size());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto done = take(given, seen, name, value, variable);
    if (!done) return done;
  }
  return {};
}

}  // namespace

Environment process_environment() {
  Environment env;
  // Entries without '=' are skipped, and only prefixed names are kept.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !text.starts_with(env_prefix)) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

Result<Config> load(const std::optional<std::filesystem::path>& file, const Environment& env) {
  std::map<std::string, Given> from_file;
  if (file) {
    auto done = read_file(*file, from_file);
    if (!done) return std::unexpected(done.error());
  }
  std::map<std::string, Given> from_env;
  auto done = read_environment(env, from_env);
  if (!done) return std::unexpected(done.error());
  // merge moves only file entries whose key is absent from from_env; the rest stay behind in
  // from_file and are dropped.
  from_env.merge(from_file);  // the environment's value wins

  Config config;
  // Keys are parsed in the map's name order, and the first one that fails ends the load, naming
  // where its text came from.
  for (const auto& [name, given] : from_env) {
    // Never null: take stores only names that find_key matched.
    const Key* key = find_key(name);
    auto set = key->set(config, given.value);
    if (!set) return std::unexpected(config_error(name, set.error() + " (" + given.origin + ")"));
  }
  // These checks run after every key is set because each involves several keys; jwt_secret has no
  // default, so it must be given.
  if (config.jwt_secret.empty()) return std::unexpected(config_error("jwt_secret", "is not set"));
  if (config.tls_certificate.empty() != config.tls_private_key.empty()) {
    return std::unexpected(
        config_error("tls_certificate", "and tls_private_key must be given together"));
  }
  // The comparison is exact, so "OpenAI" is refused.
  if (config.provider != "offline" && config.provider != "openai") {
    return std::unexpected(config_error("provider", "must be offline or openai"));
  }
  if (config.provider == "openai") {
    if (!config.model_base_url.starts_with("https://") &&
        !config.model_base_url.starts_with("http://")) {
      return std::unexpected(config_error("model_base_url", "must be an http(s) URL"));
    }
    while (config.model_base_url.ends_with('/')) config.model_base_url.pop_back();
    if (config.answer_model.empty()) {
      return std::unexpected(config_error("answer_model", "is not set"));
    }
  }
  // The two are given together or not at all; either one alone is refused.
  if (config.deepgram_api_key.empty() != config.deepgram_project_id.empty()) {
    return std::unexpected(
        config_error("deepgram_api_key", "and deepgram_project_id must be given together"));
  }
  return config;
}

std::string describe(const Config& config) {
  // Space-separated name=value pairs in table order. Each value goes through its key's show, so
  // secrets appear as "(set)" or "(not set)".
  std::string out;
  for (const Key& key : keys()) {
    if (!out.empty()) out += ' ';
    out.append(key.name).append("=").append(key.show(config));
  }
  return out;
}

}  // namespace talvora::server::config
