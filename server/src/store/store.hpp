// Storage of talvora-server in one include: the seam (open_database, transactions) and every
// repository.
#pragma once

#include "store/credits.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "store/migrations.hpp"
#include "store/refresh_tokens.hpp"
#include "store/resumes.hpp"
#include "store/sessions.hpp"
#include "store/users.hpp"
