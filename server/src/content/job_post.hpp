// What a job post's page says about the job: the hiring company and the description, from the
// page's schema.org JobPosting when it has one, else its og:site_name and its visible text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvora::server::content {

struct JobPost {
  std::string company;
  std::string job_description;  // plain text, one line per block, at most the cap given
};

// Both fields empty: no job post on that page.
JobPost job_post_fields(std::string_view html, std::size_t max_description_bytes = 20'000);

}  // namespace talvora::server::content
