#pragma once
// A TOML table written in one canonical layout: keys in byte order, the root's own
// keys first, every table as a [section] (depth first), arrays of two or more
// elements one element per line. Comments and the source layout do not survive;
// this is the fallback for documents that cannot be edited in place.
#include <string>

#include <toml++/toml.h>

namespace tamsel::scaffold {

std::string write_pretty_toml(const toml::table& table);

}  // namespace tamsel::scaffold
