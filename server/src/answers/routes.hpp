// The three answer routes of the backend:
//   POST /api/detect-question   {transcript, recent_context?} → {isQuestion, question}
//   POST /api/generate-response {transcription, conversation_history, company?, resume_summary?,
//                                jd_summary?, extra_instructions?, tone_profile?,
//                                recent_transcript?, screen_context?} → streamed text
//   POST /api/analyze-screen    {screenshot (base64 JPEG), previousContext?, resumeContent?,
//                                jobDescription?, instructions?} → streamed text
// Each checks the caller first (401), then the content type (415), then the JSON body: strict,
// typed fields (400), bounded sizes (413). A streamed answer is plain UTF-8 text in chunks; when
// the client goes away the provider is told to stop.
//
// With the backend's caller identification, what each call cost at the model (answers::Usage) is
// recorded for the caller's account and session (store/usage.hpp), and an account past its token
// budget is refused: 402 {"error":{"message":...}} from the two answer routes (the page shows the
// message in the answer panel) and {"isQuestion":false,"question":""} from detect-question, which
// then asks no model (the page treats it as any answer that is not a question).
#pragma once

#include <cstddef>
#include <functional>

#include "error.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "services.hpp"

namespace talvora::server::answers {

class Provider;

// Who is calling (nothing is accounted for such callers): success for a valid credential (a session
// token or a bearer access token), Error::unauthorized otherwise. Blocking is allowed: it runs on
// the blocking pool.
using Identify = std::function<Result<void>(const http::Request&)>;

// Size limits, in bytes.
struct Limits {
  std::size_t detect_body = 256 * 1024;
  std::size_t answer_body = 2 * 1024 * 1024;
  std::size_t screen_body = 12 * 1024 * 1024;
  std::size_t transcript = 32 * 1024;      // transcript, transcription, recent_transcript
  std::size_t recent_context = 64 * 1024;  // detect-question's recent_context
  std::size_t history_items = 50;          // conversation_history entries
  std::size_t history_text = 64 * 1024;    // each history question and answer
  std::size_t context_text = 256 * 1024;   // résumé, job description, screen context, ...
};

void add_routes(http::Router& router, Services& services, Provider& provider, Identify identify,
                Limits limits = {});

// The same with the backend's caller identification (api/caller.hpp): a live session's token or
// a valid access token of an enabled account. `services` must outlive the router.
void add_routes(http::Router& router, Services& services, Provider& provider, Limits limits = {});

}  // namespace talvora::server::answers
