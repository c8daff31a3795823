// What a job post's page says about the job: the hiring company and the description, from the
// page's schema.org JobPosting when it has one, else its og:site_name and its visible text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "content/fetch.hpp"
#include "error.hpp"

namespace talvora::server::content {

struct JobPost {
  std::string company;
  std::string job_description;  // plain text, one line per block, at most the cap given
};

// Both fields empty: no job post on that page.
JobPost job_post_fields(std::string_view html, std::size_t max_description_bytes = 20'000);

// What /api/scrape-job answers: the page at `url` (surrounding whitespace ignored) fetched under
// the policy and read as above; a PDF's text is taken as the description. Errors: those of
// fetch_page, and bad_request when the page holds no job post.
Result<JobPost> read_job_post(std::string_view url, const FetchPolicy& policy = {},
                              std::size_t max_description_bytes = 20'000);

}  // namespace talvora::server::content
