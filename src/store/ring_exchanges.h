#pragma once

// A ring's exchange, kept with the history of the agent that was asked: its question comes from the
// ring's temporary id, which only that question carries; the row names the asker behind it and, once
// it came, the answer. The history shows the question under the asker's id and the answer beside it
// (store/history.h). Written by the asking process into the asked agent's spool; a table of its own,
// so that the messages table and what its readers count stay exactly as they were.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "store/sqlite.h"

namespace kiv {

inline constexpr std::string_view RING_EXCHANGES_SCHEMA =
    "CREATE TABLE IF NOT EXISTS ring_exchanges (\n"
    "            question_from TEXT PRIMARY KEY,\n"
    "            asker TEXT NOT NULL,\n"
    "            asked_at INTEGER NOT NULL,\n"
    "            answer TEXT,\n"
    "            answered_at INTEGER,\n"
    "            answer_over_tcp INTEGER\n"
    "        )";

// Notes, before the question goes, that messages from `temporary` are `asker`'s ring question.
DbResult<void> note_ring_question(const std::filesystem::path& perch, std::string_view temporary, std::string_view asker,
                                  std::int64_t asked_at);

// Keeps the answer that came to the question from `temporary`.
DbResult<void> note_ring_answer(const std::filesystem::path& perch, std::string_view temporary, std::string_view answer,
                                bool over_tcp, std::int64_t answered_at);

// A question that still waits in the spool (or in a claim its ended agent left) names the asker as its
// sender from now on, an ordinary message that is answered to the asker; its exchange is forgotten.
// True when there was such a question; false when it was handed over already.
DbResult<bool> name_the_asker(const std::filesystem::path& perch, std::string_view temporary, std::string_view asker);

}  // namespace kiv
