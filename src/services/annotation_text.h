#pragma once
// The text rules for annotation project names and notes, shared by the window and the CLI.
// Lengths count Unicode code points; white space, the other categories (C*) and case folding
// follow the Unicode database the tables were generated from.
#include <optional>
#include <string>
#include <vector>

#include "core/metadata.h"
#include "services/unicode_text.h"

namespace lumenfield {

inline constexpr std::size_t ANNOTATION_PROJECT_NAME_LIMIT = 48;
inline constexpr std::size_t ANNOTATION_NOTE_LIMIT = 1200;
inline constexpr std::size_t ANNOTATION_PROJECT_HISTORY_LIMIT = 25;
inline constexpr std::size_t ANNOTATION_LABEL_LIMIT = 60;

// Any value is accepted: null counts as "", a number or truth value as its text.
std::string normalize_annotation_project_name(const Json& value);
std::string normalize_annotation_note_text(const Json& value);
// The normalised names in order, without empty ones and without repeats that differ only in case
// (the first spelling stays), at most 25.
std::vector<std::string> unique_annotation_project_names(const std::vector<Json>& values);

// The remembered project names from the two settings values ("annotation_project_names_json",
// ignored unless it holds a JSON array, then "annotation_project_name" when not empty).
std::vector<std::string> annotation_project_history(const std::string& names_json, const std::string& last_name);
// The history after `name` was used: the name first, then the old history, unique, at most 25.
// Nothing when the name normalises to "".
std::optional<std::vector<std::string>> remember_annotation_project_name(const Json& name,
                                                                         const std::vector<std::string>& history);

// The first `count` code points of UTF-8 text (the note's label).
std::string first_code_points(const std::string& text, std::size_t count);

}  // namespace lumenfield
