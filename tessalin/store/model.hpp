#pragma once
// The vault's model metadata: the built-in vocabulary of kinds, relation types, statuses and
// property types, the model file that holds the kinds with their property definitions, the
// collections and the relation types, and the schema revision that guards changes to it.
//
// The model operations themselves are Store members (store.hpp, implemented in model.cpp). The
// model file is read again on every use and only ever replaced whole, under `.model.lock`.

#include <array>
#include <string>
#include <string_view>

#include "tessalin/platform/json.hpp"

namespace tessalin {

inline constexpr std::array<std::string_view, 11> KINDS = {
    "project",      "person", "idea",     "research", "decision", "topic",
    "organization", "source", "document", "finding",  "event"};

inline constexpr std::array<std::string_view, 10> RELATIONS = {
    "related_to", "part_of",   "depends_on", "evidence_for", "contradicts",
    "replaces",   "member_of", "manages",    "works_with",   "knows"};

inline constexpr std::array<std::string_view, 5> STATUSES = {"draft", "active", "accepted",
                                                             "rejected", "superseded"};

// The property types a field definition may name.
inline constexpr std::array<std::string_view, 6> TYPES = {"string",  "integer", "number",
                                                          "boolean", "array",   "object"};

// The model file, in the vault root.
inline constexpr std::string_view MODEL_FILE = ".tsl-model.json";

// The schema revision of a model: the lower-case hex SHA-256 of the model written on one line
// with the keys of every object sorted.
std::string revision_of(const Json& value);

// The current time in the form of now().
std::string timestamp();

// The model of a vault without a model file: schema_version 1, every built-in kind at version 1
// with no fields, no collections and the built-in relation types. A fresh value on every call.
Json default_model();

}  // namespace tessalin
