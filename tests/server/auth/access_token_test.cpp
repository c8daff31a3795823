/*
 * Exercises AccessTokens, which mints and verifies HS256 JSON Web Tokens under one signing key and
 * an issuer derived from a public URL. Helpers build claim payloads, sign any header and payload
 * pair with libsodium's HMAC-SHA256, and split tokens at dots. With them the tests can give verify
 * tokens whose signature is right but whose header or claims are not, and check the exact
 * unauthorized reason for each. The last two tests run the Python `standin` module (PyJWT) and the
 * page's TypeScript token reader under node against the same key and issuer, so all three agree on
 * the token format.
 */
#include "auth/access_token.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "auth/sodium.hpp"

namespace talvora::server::auth {
namespace {

using nlohmann::json;

// Both keys are 40 bytes, above the 32-byte minimum that SigningKeyAndIssuer checks, so create
// succeeds with either.
const std::string key = "a-signing-key-for-tests-that-is-40-bytes";
const std::string other_key = "another-signing-key-for-tests-of-40-byte";
// issuer_for turns this URL into `issuer` below: the trailing slash is dropped and /auth/v1 is
// added.
const std::string public_url = "https://auth.example.test/";
const std::string issuer = "https://auth.example.test/auth/v1";
// A fixed verification time in seconds since the epoch, so the expiry cases do not depend on the
// clock.
constexpr std::int64_t now = 1'800'000'000;
// The header mint is expected to write; the test compares it as parsed JSON, so key order does not
// matter.
const std::string default_header = R"({"alg":"HS256","typ":"JWT"})";

// Dereferences without a check because `key` is long enough that create must succeed.
AccessTokens tokens() { return *AccessTokens::create(key, public_url); }

// Claims with a one-hour lifetime; verify must hand back exactly these for a token minted from
// them.
AccessClaims sample_claims(std::int64_t issued_at = now) {
  return {.user_id = "0b5c64bf-4e34-4bd2-9a0a-3c6f0f0c2f41",
          .email = "zoe@example.test",
          .full_name = "Zoë Ångström",
          .session_id = "7d8f4a52-93a4-4e8b-b2a4-5a1a63c1d0f3",
          .role = "authenticated",
          .issued_at = issued_at,
          .expires_at = issued_at + 3600};
}

// The claims of a good token with `changes` applied (a null value removes the claim).
std::string payload_with(const json& changes = json::object()) {
  // A good payload with aud fixed to authenticated and only the e-mail in user_metadata; each
  // failing case below edits one claim of it.
  json payload = {{"iss", issuer},
                  {"sub", "0b5c64bf-4e34-4bd2-9a0a-3c6f0f0c2f41"},
                  {"aud", "authenticated"},
                  {"role", "authenticated"},
                  {"email", "zoe@example.test"},
                  {"iat", now},
                  {"exp", now + 3600},
                  {"user_metadata", {{"email", "zoe@example.test"}}},
                  {"session_id", "7d8f4a52-93a4-4e8b-b2a4-5a1a63c1d0f3"}};
  // A null value removes a claim and any other value replaces or adds it, e.g. {"exp": null}
  // yields a payload with no exp.
  for (const auto& [name, value] : changes.items()) {
    if (value.is_null()) {
      payload.erase(name);
    } else {
      payload[name] = value;
    }
  }
  return payload.dump();
}

// Raw 32-byte HMAC-SHA256; the init, update and final form takes a key of any length, so the
// 40-byte test keys are used whole.
std::string hs256(std::string_view signing_key, std::string_view input) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(signing_key.data()),
                              signing_key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(input.data()),
                                input.size());
  crypto_auth_hmacsha256_final(&state, mac);
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

// A token of the given encoded parts, signed with HMAC-SHA256 whatever its header says.
std::string signed_parts(std::string_view header_part, std::string_view payload_part,
                         std::string_view signing_key = key) {
  // The signing input is the two encoded parts exactly as they will appear in the token, so padded
  // or odd encodings are signed as given.
  const std::string input = std::string(header_part) + "." + std::string(payload_part);
  return input + "." + base64url_encode(hs256(signing_key, input));
}

std::string forge(std::string_view header, std::string_view payload,
                  std::string_view signing_key = key) {
  // Encodes both parts without padding, so a forged token differs from a minted one only where the
  // test chose.
  return signed_parts(base64url_encode(header), base64url_encode(payload), signing_key);
}

std::vector<std::string> parts(const std::string& token) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Splits at every dot and keeps empty pieces: "a.b." gives three parts, the last one empty, and
  // "" gives a single empty part.
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    out.push_back(token.substr(start, dot - start));
  }
  out.push_back(token.substr(start));
  return out;
}

TEST(AccessToken, MintedTokenVerifiesUntilItExpires) {
  const auto signer = tokens();
  EXPECT_EQ(signer.issuer(), issuer);
  const auto token = signer.mint(sample_claims());
  // Minted tokens carry no base64 padding, which matters because padded parts are refused as
  // malformed below.
  EXPECT_EQ(token.find('='), std::string::npos);

  const auto header = json::parse(*base64url_decode(parts(token)[0]));
  EXPECT_EQ(header, json::parse(default_header));

  // now - 5 is accepted although it comes before iat, so verify allows a little clock skew; now +
  // 3599 is the last good second.
  for (const std::int64_t at : {now - 5, now, now + 3599}) {
    const auto claims = signer.verify(token, at);
    ASSERT_TRUE(claims) << at << ": " << claims.error().message;
    EXPECT_EQ(*claims, sample_claims());
  }
  // exp is exclusive: at exactly now + 3600 the token already counts as expired.
  const auto expired = signer.verify(token, now + 3600);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), Error::unauthorized("access token expired"));

  // The same key under another issuer's name is a foreign token.
  const auto elsewhere = *AccessTokens::create(key, "https://other.example.test");
  EXPECT_EQ(elsewhere.verify(token, now).error(), Error::unauthorized("wrong token issuer"));
}

TEST(AccessToken, RefusesTamperedAndForeignTokens) {
  const auto signer = tokens();
  const std::string good = signer.mint(sample_claims());
  const auto good_parts = parts(good);
  // Part 2 is the signature; changing its first character always changes the decoded bytes,
  // because that character alone sets the top six bits.
  const std::string signature = good_parts[2];
  const std::string flipped_signature =
      std::string(1, signature[0] == 'A' ? 'B' : 'A') + signature.substr(1);

  // A payload whose length is no multiple of three, so that its base64 form has padding.
  std::string unpadded = payload_with();
  // Grows an unread `extra` claim one x at a time until the JSON length is not a multiple of
  // three, since only then does base64 need padding.
  for (std::string extra; unpadded.size() % 3 == 0; extra += "x") {
    unpadded = payload_with({{"extra", extra}});
  }
  std::string padded_payload = base64url_encode(unpadded);
  // Pads to a multiple of four: an encoded length of 10 gets (4 - 2) % 4 = 2 '=' characters, and a
  // multiple of four gets none.
  padded_payload.append((4 - padded_payload.size() % 4) % 4, '=');

  std::string duplicate_sub = payload_with();
  // Inserts a second sub right after the opening brace, so the JSON holds two sub members instead
  // of one changed value.
  duplicate_sub.insert(1, R"("sub":"someone-else",)");

  const std::string malformed = "malformed access token";
  const std::string algorithm = "unsupported token algorithm";
  const std::string bad_signature = "invalid token signature";
  struct Case {
    const char* what;
    std::string token;
    std::string reason;
  };
  // Each case expects one precise reason at `now`. Most forged tokens carry a correct HS256
  // signature, so only the header or claim under test can cause the refusal.
  const Case cases[] = {
      {"payload changed after signing",
       good_parts[0] + "." + base64url_encode(payload_with({{"sub", "someone-else"}})) + "." +
           signature,
       bad_signature},
      {"signature changed", good_parts[0] + "." + good_parts[1] + "." + flipped_signature,
       bad_signature},
      {"signature missing", good_parts[0] + "." + good_parts[1] + ".", bad_signature},
      {"signed with another key", forge(default_header, payload_with(), other_key), bad_signature},
      {"alg none, no signature",
       base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + good_parts[1] + ".", algorithm},
      {"alg none, signed", forge(R"({"alg":"none"})", payload_with()), algorithm},
      {"alg HS512", forge(R"({"alg":"HS512","typ":"JWT"})", payload_with()), algorithm},
      {"alg RS256", forge(R"({"alg":"RS256","typ":"JWT"})", payload_with()), algorithm},
      {"alg in lower case", forge(R"({"alg":"hs256"})", payload_with()), algorithm},
      {"no alg", forge(R"({"typ":"JWT"})", payload_with()), algorithm},
      {"critical extension", forge(R"({"alg":"HS256","crit":["b64"],"b64":false})", payload_with()),
       algorithm},
      {"duplicate alg", forge(R"({"alg":"none","alg":"HS256"})", payload_with()), malformed},
      {"duplicate claim", forge(default_header, duplicate_sub), malformed},
      {"two parts", good_parts[0] + "." + good_parts[1], malformed},
      {"four parts", good + ".", malformed},
      {"empty", "", malformed},
      {"padded signature", good + "=", malformed},
      {"padded payload", signed_parts(good_parts[0], padded_payload), malformed},
      {"header not JSON", signed_parts(base64url_encode("alg=HS256"), good_parts[1]), malformed},
      {"payload not an object", forge(default_header, "[1,2]"), malformed},
      {"expired", forge(default_header, payload_with({{"exp", now - 1}})), "access token expired"},
      {"expires this second", forge(default_header, payload_with({{"exp", now}})),
       "access token expired"},
      {"no expiry", forge(default_header, payload_with({{"exp", nullptr}})), "token has no expiry"},
      {"expiry as text", forge(default_header, payload_with({{"exp", "9999999999"}})), malformed},
      {"not yet valid", forge(default_header, payload_with({{"nbf", now + 60}})),
       "access token not yet valid"},
      {"wrong issuer",
       forge(default_header, payload_with({{"iss", "https://evil.example.test/auth/v1"}})),
       "wrong token issuer"},
      {"no issuer", forge(default_header, payload_with({{"iss", nullptr}})), "wrong token issuer"},
      {"wrong audience", forge(default_header, payload_with({{"aud", "anon"}})),
       "wrong token audience"},
      {"no audience", forge(default_header, payload_with({{"aud", nullptr}})),
       "wrong token audience"},
      {"no subject", forge(default_header, payload_with({{"sub", nullptr}})),
       "token has no subject"},
      {"empty subject", forge(default_header, payload_with({{"sub", ""}})), "token has no subject"},
      {"subject not text", forge(default_header, payload_with({{"sub", 42}})), malformed},
      {"oversized", forge(default_header, payload_with({{"pad", std::string(9000, 'x')}})),
       malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto verified = signer.verify(c.token, now);
    EXPECT_FALSE(verified);
    // The reason is read only on failure, when there is an error to compare.
    if (!verified) EXPECT_EQ(verified.error(), Error::unauthorized(c.reason));
  }

  // What a good token may vary: an audience list, claims we do not read, no user_metadata.
  for (const auto& changes : {json{{"aud", {"other", "authenticated"}}}, json{{"extra", {1, 2}}},
                              json{{"user_metadata", nullptr}, {"nbf", now}}}) {
    SCOPED_TRACE(changes.dump());
    // Each variant must verify: the audience may be a list that contains authenticated, unknown
    // claims are ignored, and nbf equal to now already counts as valid.
    EXPECT_TRUE(signer.verify(forge(default_header, payload_with(changes)), now));
  }
}

TEST(AccessToken, SigningKeyAndIssuer) {
  // 31 bytes is refused and 32 accepted, so the minimum key length is 32 bytes; the error message
  // must not echo the key.
  const auto short_key = AccessTokens::create(std::string(31, 'k'), public_url);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().kind, Error::Kind::bad_request);
  EXPECT_EQ(short_key.error().message.find("kkkk"), std::string::npos);
  EXPECT_TRUE(AccessTokens::create(std::string(32, 'k'), public_url));

  // Trimmed and without trailing slashes, as the page derives it from its configured URL.
  for (const auto* url : {"https://auth.example.test", "https://auth.example.test/",
                          " https://auth.example.test// \n"}) {
    // Each spelling gives the same issuer, because surrounding white space and any number of
    // trailing slashes are removed before /auth/v1 is added.
    EXPECT_EQ(issuer_for(url), issuer) << url;
  }
}

// --- peers ---------------------------------------------------------------------------------------

std::string shell_quoted(std::string_view arg) {
  std::string out = "'";
  // Wraps the text in single quotes, inside which the shell expands nothing; an embedded ' closes
  // the quote, adds an escaped quote and reopens, so it's becomes 'it'\''s'.
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The standard output of a shell command; fails the test when it exits with an error.
std::string output_of(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return {};
  }
  std::string out;
  char buffer[4096];
  // Reads to end of file so the child has finished writing before pclose waits for it; a status of
  // 0 means a normal exit with code 0.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

std::filesystem::path scratch_directory() {
  std::string path = (std::filesystem::path(testing::TempDir()) / "auth-peer-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the string's own buffer, so afterwards `path` names the created
  // directory.
  if (mkdtemp(path.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return path;
}

// Real time is needed for peers that read the system clock themselves, whereas verify takes its
// time as an argument.
std::int64_t wall_clock_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The sign-in stand-in's own minting and checking (PyJWT), run by the system's Python.
constexpr const char* standin_script = R"(
import json, sys
sys.path.insert(0, sys.argv[1])
import standin
mode, secret, issuer = sys.argv[2:5]
if mode == "verify":
    print(json.dumps(standin.verify_access_token(secret, sys.argv[5], issuer)))
else:
    print(standin.mint_access_token(secret, issuer, sys.argv[5], sys.argv[6],
                                    int(sys.argv[7]), int(sys.argv[8])))
)";

std::string standin(std::initializer_list<std::string_view> args) {
  const auto dir = scratch_directory();
  const auto script = dir / "standin_peer.py";
  std::ofstream(script) << standin_script;
  // PYTHONUTF8=1 makes Python treat arguments and output as UTF-8 whatever the locale, which the
  // non-ASCII name depends on; the first argument puts devservices/common on the import path for
  // `import standin`.
  std::string command = "PYTHONUTF8=1 /usr/bin/python3 " + shell_quoted(script.string()) + " " +
                        shell_quoted(TALVORA_SOURCE_DIR "/devservices/common");
  for (const auto arg : args) command += " " + shell_quoted(arg);
  // Standard error is merged in, so a Python traceback shows in the failure message and in the
  // returned text, which then fails to parse as JSON.
  std::string out = output_of(command + " 2>&1");
  std::filesystem::remove_all(dir);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(AccessToken, InteroperatesWithPyJwtStandin) {
  const auto signer = tokens();
  // The token is minted at the wall clock because PyJWT checks times against its own clock instead
  // of a given one.
  const std::int64_t real_now = wall_clock_now();

  // Ours, checked by the stand-in: signature, exp, sub, aud and iss as PyJWT checks them.
  const auto ours = signer.mint(sample_claims(real_now));
  // Parsing without exceptions yields a discarded value on bad output, so the is_object check
  // reports the failure instead of a thrown error.
  const auto checked = json::parse(standin({"verify", key, issuer, ours}), nullptr, false);
  ASSERT_TRUE(checked.is_object());
  EXPECT_EQ(checked["sub"], sample_claims().user_id);
  // The name travels in user_metadata.full_name and must survive the UTF-8 round trip through
  // Python.
  EXPECT_EQ(checked["user_metadata"]["full_name"], "Zoë Ångström");
  EXPECT_EQ(checked["exp"], real_now + 3600);

  // The stand-in's, checked by us with the same key, issuer and audience.
  const auto theirs = standin(
      {"mint", key, issuer, "zoe@example.test", "Zoë Ångström", "600", std::to_string(now)});
  // The `standin` module set iat to `now` with a 600-second lifetime, so verify accepts at now + 1
  // and, since exp is exclusive, refuses at now + 600.
  const auto claims = signer.verify(theirs, now + 1);
  ASSERT_TRUE(claims) << claims.error().message;
  EXPECT_EQ(claims->email, "zoe@example.test");
  EXPECT_EQ(claims->full_name, "Zoë Ångström");
  EXPECT_EQ(claims->role, "authenticated");
  EXPECT_EQ(claims->expires_at, now + 600);
  EXPECT_FALSE(claims->user_id.empty());
  EXPECT_FALSE(claims->session_id.empty());
  EXPECT_FALSE(signer.verify(theirs, now + 600));
  // A token signed with other_key must be refused by a verifier holding `key`, even with the right
  // issuer.
  EXPECT_FALSE(tokens().verify(
      standin({"mint", other_key, issuer, "zoe@example.test", "Zoë", "600", std::to_string(now)}),
      now));
}

TEST(AccessToken, PageReadsMintedToken) {
  // The page's own token reading (ui/src/auth/credentials.ts), bundled for node with the sign-in
  // URL it is built with, trailing slash included.
  const auto dir = scratch_directory();
  // esbuild bundles the TypeScript into one CommonJS file for node and replaces import.meta.env
  // with an object holding public_url, trailing slash included, so the page works from the same
  // URL text as the server.
  const auto bundle = dir / "credentials.cjs";
  output_of(
      shell_quoted(TALVORA_SOURCE_DIR "/ui/node_modules/.bin/esbuild") + " " +
      shell_quoted(TALVORA_SOURCE_DIR "/ui/src/auth/credentials.ts") +
      " --bundle --platform=node --format=cjs --log-level=warning " +
      shell_quoted("--define:import.meta.env={\"VITE_SUPABASE_URL\":\"" + public_url + "\"}") +
      " --outfile=" + shell_quoted(bundle.string()));

  // Minted at the wall clock because the page's expiry check reads the real time; with an hour
  // left the token must not count as expiring.
  const auto token = tokens().mint(sample_claims(wall_clock_now()));
  const std::string script =
      "const c = require(process.argv[1]); const t = process.argv[2];"
      "console.log(JSON.stringify({payload: c.decodeTokenPayload(t), ours: c.belongsToProject(t),"
      " expiring: c.isTokenExpiring(t), user: c.userFromToken(t)}));";
  const auto page =
      json::parse(output_of("node -e " + shell_quoted(script) + " " +
                            shell_quoted(bundle.string()) + " " + shell_quoted(token)),
                  nullptr, false);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page["payload"]["iss"], issuer);
  EXPECT_EQ(page["ours"], true);
  EXPECT_EQ(page["expiring"], false);
  // The page builds its user from sub, email and user_metadata, taking the display name from
  // full_name.
  EXPECT_EQ(
      page["user"],
      json({{"id", sample_claims().user_id},
            {"email", "zoe@example.test"},
            {"name", "Zoë Ångström"},
            {"user_metadata", {{"email", "zoe@example.test"}, {"full_name", "Zoë Ångström"}}}}));
}

}  // namespace
}  // namespace talvora::server::auth
