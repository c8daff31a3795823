#include "store/resumes.hpp"

namespace talvora::server::store::resumes {

Result<Resume> insert(Database& db, std::string_view user_id,
                      std::optional<std::string_view> client_id, std::string_view file_name,
                      std::string_view content, std::int64_t now) {
  Resume r{new_uuid(),
           std::string(user_id),
           client_id ? std::optional<std::string>(*client_id) : std::nullopt,
           std::string(file_name),
           std::string(content),
           now};
  auto done = db.transaction([&](Tx& tx) -> Result<void> {
    auto inserted = tx.exec(
        "INSERT INTO resumes (id, user_id, client_id, file_name, content, created_at) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        r.id, r.user_id, r.client_id, r.file_name, r.content, r.created_at);
    if (!inserted) return fail(inserted.error());
    return {};
  });
  if (!done) return fail(done.error());
  return r;
}

Result<std::vector<Resume>> list(Database& db, std::string_view user_id) {
  return db.read([&](Tx& tx) -> Result<std::vector<Resume>> {
    auto rows = tx.exec(
        "SELECT id, user_id, client_id, file_name, content, created_at FROM resumes "
        "WHERE user_id = $1 ORDER BY created_at DESC, id",
        user_id);
    if (!rows) return fail(rows.error());
    std::vector<Resume> out;
    for (const auto& r : rows->rows)
      out.push_back({r.text(0), r.text(1), r.opt_text(2), r.text(3), r.text(4), r.integer(5)});
    return out;
  });
}

Result<std::int64_t> remove(Database& db, std::string_view user_id, std::string_view resume_id) {
  return db.transaction([&](Tx& tx) -> Result<std::int64_t> {
    auto done = tx.exec("DELETE FROM resumes WHERE user_id = $1 AND (id = $2 OR client_id = $2)",
                        user_id, resume_id);
    if (!done) return fail(done.error());
    if (done->affected == 0) return fail(Error::not_found("No such resume"));
    return done->affected;
  });
}

}  // namespace talvora::server::store::resumes
