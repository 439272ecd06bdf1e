#pragma once
// Fills the placeholders of a template: `@@name@@`, where name is lower-case
// letters, digits and "_". Rust braces, format strings and the workflows' `${{ }}`
// are ordinary text. A placeholder without a value is an error, never dropped.
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tamsel::scaffold {

using Values = std::map<std::string, std::string, std::less<>>;

// The text with every placeholder replaced, or what is wrong ("unknown placeholder
// @@x@@ at byte 12", "unclosed placeholder at byte 3").
std::expected<std::string, std::string> render(std::string_view text, const Values& values);

}  // namespace tamsel::scaffold
