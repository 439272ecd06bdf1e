#pragma once
// Small text helpers shared by the front end and the commands.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// A decimal whole number from 0 to 18446744073709551615, digits only.
std::optional<std::uint64_t> parse_whole_number(std::string_view s);

// Splits at every separator; empty pieces are kept.
std::vector<std::string> split_all(std::string_view s, char sep);

// The lines of a text: split at line feeds, one carriage return before a line feed dropped,
// and no empty last line after a final line feed. The pieces point into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// How many one-byte edits turn `a` into `b`: insertions, deletions, substitutions and swaps of two
// neighbours (the optimal string alignment distance, so "hlep" is one edit from "help").
std::size_t edit_distance(std::string_view a, std::string_view b);

}  // namespace tamsel
