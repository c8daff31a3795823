/*
 * Runs the server's `user` admin command. parse splits the arguments into options and positional
 * words, and run_user_command checks the verb and word count before it loads the configuration and
 * opens the database. It then hands off to one of five handlers that add, list, set credits on,
 * disable or set a token budget for a user. Each handler writes results to Console's out stream,
 * messages to its err stream, and returns an exit code. The one-argument run_user_command fills
 * Console with std::cout, std::cerr and read_password_from_stdin.
 */
#include "admin/user_command.hpp"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <iostream>
#include <vector>

#include "auth/email.hpp"
#include "auth/passwords.hpp"
#include "store/store.hpp"
#include "store/usage.hpp"

namespace talvora::server::admin {

namespace {

// 2 means the command was malformed, a value was bad or the configuration failed; 1 means a
// well-formed command failed in the password, lookup or store step.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr std::string_view usage =
    "usage: talvora-server user [--config FILE] add <email> [--name NAME] [--credits N]\n"
    "       talvora-server user [--config FILE] list\n"
    "       talvora-server user [--config FILE] credits <email> <n>\n"
    "       talvora-server user [--config FILE] disable <email>\n"
    "       talvora-server user [--config FILE] budget <email> <tokens|none>\n";

// Wall-clock milliseconds since the Unix epoch, passed as the timestamp to every store call.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The whole text must be a non-negative decimal. "12x", "", "-3", "+5" (from_chars takes no plus
// sign) and values past int64's range (result_out_of_range) all give nullopt.
std::optional<std::int64_t> parse_count(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
  return n;
}

struct Parsed {
  std::optional<std::string> config_file;
  std::optional<std::string> name;
  std::optional<std::int64_t> credits;
  // Views into the caller's args, valid only while those strings live.
  std::vector<std::string_view> words;
};

// The words and options; nullopt (after a message) for an option without its value.
std::optional<Parsed> parse(std::span<const std::string_view> args, std::ostream& err) {
  Parsed p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Options may sit anywhere among the words, and a repeated option overwrites the earlier one.
    // The next argument is always taken as the value, so "--name --credits" sets the name to
    // "--credits".
    if (a == "--config" || a == "--name" || a == "--credits") {
      if (i + 1 >= args.size()) {
        err << "talvora-server user: " << a << " needs a value\n" << usage;
        return std::nullopt;
      }
      const std::string_view v = args[++i];
      if (a == "--config") {
        p.config_file = std::string(v);
      } else if (a == "--name") {
        p.name = std::string(v);
      } else if (!(p.credits = parse_count(v))) {
        err << "talvora-server user: --credits needs a whole number of at least 0\n";
        return std::nullopt;
      }
    } else if (a.starts_with("--")) {
      err << "talvora-server user: unknown option `" << a << "`\n" << usage;
      return std::nullopt;
    } else {
      p.words.push_back(a);
    }
  }
  return p;
}

// The user of `email`, or a message and nullopt.
std::optional<store::User> find_user(store::Database& db, std::string_view email,
                                     std::ostream& err) {
  // The lookup uses auth::normalize_email's form of the address, while the message echoes the
  // address as typed.
  auto user = store::users::find_by_email(db, auth::normalize_email(email));
  if (user) return std::move(*user);
  if (user.error().kind == Error::Kind::not_found) {
    err << "talvora-server user: no user " << email << "\n";
  } else {
    err << "talvora-server user: " << user.error().message << "\n";
  }
  return std::nullopt;
}

int add(store::Database& db, const config::Config& config, const Parsed& p, Console& console) {
  // at(1) cannot throw, since run_user_command admitted "add" only with two words. The address is
  // checked before any password is read, so a bad one fails with exit 2 without prompting.
  auto email = auth::checked_email(p.words.at(1));
  if (!email) {
    console.err << "talvora-server user add: " << email.error().message << "\n";
    return exit_usage;
  }
  // An empty read_password function counts the same as no password read.
  auto password = console.read_password ? console.read_password() : std::nullopt;
  if (!password) {
    console.err << "talvora-server user add: no password on standard input\n";
    return exit_failed;
  }
  if (auto policy = auth::check_password_policy(*password); !policy) {
    console.err << "talvora-server user add: " << policy.error().message << "\n";
    return exit_failed;
  }
  auto hash = auth::hash_password(*password);
  if (!hash) {
    console.err << "talvora-server user add: " << hash.error().message << "\n";
    return exit_failed;
  }
  store::NewUser user;
  user.email = *email;
  // An empty --name leaves full_name unset, so list prints "-" for it.
  if (p.name && !p.name->empty()) user.full_name = *p.name;
  user.password_hash = std::move(*hash);
  // Without --credits the configured initial balance applies; "--credits 0" gives exactly 0.
  user.credits = p.credits.value_or(config.initial_credits);
  auto created = store::users::create(db, user, now_ms());
  if (!created) {
    console.err << "talvora-server user add: "
                << (created.error().kind == Error::Kind::conflict ? *email + " already exists"
                                                                  : created.error().message)
                << "\n";
    return exit_failed;
  }
  console.out << "added " << created->email << " (" << created->id << ") with " << created->credits
              << " credits\n";
  return exit_ok;
}

int list(store::Database& db, Console& console) {
  // Pages of 500 end at the first short page. With exactly 1000 users the third query returns none
  // and the loop stops; the header row is printed even when the listing later fails.
  constexpr std::int64_t page = 500;
  console.out << "email\tname\tcredits\tstatus\tid\n";
  for (std::int64_t offset = 0;; offset += page) {
    auto users = store::users::list(db, page, offset);
    if (!users) {
      console.err << "talvora-server user list: " << users.error().message << "\n";
      return exit_failed;
    }
    for (const auto& u : *users) {
      console.out << u.email << '\t' << u.full_name.value_or("-") << '\t' << u.credits << '\t'
                  << (u.disabled ? "disabled" : "active") << '\t' << u.id << '\n';
    }
    if (static_cast<std::int64_t>(users->size()) < page) return exit_ok;
  }
}

int set_credits(store::Database& db, const Parsed& p, Console& console) {
  // The balance is validated before the user lookup, so a bad number exits 2 without touching the
  // database.
  auto n = parse_count(p.words.at(2));
  if (!n) {
    console.err
        << "talvora-server user credits: the balance must be a whole number of at least 0\n";
    return exit_usage;
  }
  auto user = find_user(db, p.words.at(1), console.err);
  if (!user) return exit_failed;
  if (auto set = store::credits::set(db, user->id, *n, "admin", now_ms()); !set) {
    console.err << "talvora-server user credits: " << set.error().message << "\n";
    return exit_failed;
  }
  console.out << user->email << ": " << *n << " credits\n";
  return exit_ok;
}

int disable(store::Database& db, const Parsed& p, Console& console) {
  auto user = find_user(db, p.words.at(1), console.err);
  if (!user) return exit_failed;
  if (auto done = store::users::disable(db, user->id, now_ms()); !done) {
    console.err << "talvora-server user disable: " << done.error().message << "\n";
    return exit_failed;
  }
  console.out << user->email << ": disabled, its sign-ins revoked\n";
  return exit_ok;
}

int set_budget(store::Database& db, const Parsed& p, Console& console) {
  const std::string_view value = p.words.at(2);
  std::optional<std::int64_t> tokens;
  // "none" leaves tokens as nullopt, which is what set_budget receives and what prints as "no
  // budget".
  if (value != "none" && !(tokens = parse_count(value))) {
    console.err << "talvora-server user budget: the budget must be a whole number of tokens of at "
                   "least 0, or none\n";
    return exit_usage;
  }
  auto user = find_user(db, p.words.at(1), console.err);
  if (!user) return exit_failed;
  if (auto set = store::usage::set_budget(db, user->id, tokens, now_ms()); !set) {
    console.err << "talvora-server user budget: " << set.error().message << "\n";
    return exit_failed;
  }
  // Failing to read usage is not an error: the "used" figure is simply left out and the exit code
  // stays 0.
  auto used = store::usage::account(db, user->id, now_ms());
  console.out << user->email << ": "
              << (tokens ? "a budget of " + std::to_string(*tokens) + " tokens" : "no budget");
  if (used) console.out << ", " << used->tokens.total() << " used";
  console.out << "\n";
  return exit_ok;
}

}  // namespace

std::optional<std::string> read_password_from_stdin() {
  // On a terminal, echo is turned off while ECHONL keeps the newline echoed, so the cursor still
  // moves on after Enter. The saved settings are restored after the read.
  const bool terminal = isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << "Password: " << std::flush;
  }
  std::string line;
  const bool read = static_cast<bool>(std::getline(std::cin, line));
  if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // End of input with nothing read gives nullopt. A last line without a newline is still returned,
  // and an empty line is returned as "" for the password policy to judge.
  if (!read && line.empty()) return std::nullopt;
  // Drops the carriage return that CRLF input leaves at the end.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int run_user_command(std::span<const std::string_view> args) {
  Console console{std::cout, std::cerr, read_password_from_stdin};
  return run_user_command(args, config::process_environment(), console);
}

int run_user_command(std::span<const std::string_view> args, const config::Environment& env,
                     Console& console) {
  auto parsed = parse(args, console.err);
  if (!parsed) return exit_usage;
  const auto& words = parsed->words;
  // With no words the verb is empty, so it matches no shape and gets the usage text.
  const std::string_view verb = words.empty() ? std::string_view() : words[0];
  const bool shape_ok =
      (verb == "add" && words.size() == 2) || (verb == "list" && words.size() == 1) ||
      (verb == "credits" && words.size() == 3) || (verb == "disable" && words.size() == 2) ||
      (verb == "budget" && words.size() == 3);
  // --name and --credits belong to add alone; --config is accepted with any verb.
  if (!shape_ok || ((parsed->name || parsed->credits) && verb != "add")) {
    console.err << usage;
    return exit_usage;
  }
  // The configuration is loaded only once the command's shape is known to be valid, so a usage
  // error never needs a readable configuration.
  auto config = config::load(parsed->config_file, env);
  if (!config) {
    console.err << "talvora-server: configuration: " << config.error().message << "\n";
    return exit_usage;
  }
  auto db = store::open_database(config->database,
                                 {.pool_size = static_cast<std::size_t>(config->database_pool_size),
                                  .sqlite_busy_timeout_ms = config->sqlite_busy_timeout_ms});
  if (!db) {
    console.err << "talvora-server: database: " << db.error().message << "\n";
    return exit_failed;
  }
  if (verb == "add") return add(**db, *config, *parsed, console);
  if (verb == "list") return list(**db, console);
  if (verb == "credits") return set_credits(**db, *parsed, console);
  if (verb == "budget") return set_budget(**db, *parsed, console);
  // After the shape check, disable is the only verb left.
  return disable(**db, *parsed, console);
}

}  // namespace talvora::server::admin
