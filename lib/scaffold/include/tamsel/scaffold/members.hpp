#pragma once
// Adding a member to the `members` array of a workspace manifest while keeping
// every other byte the user wrote.
#include <expected>
#include <string>
#include <string_view>

namespace tamsel::scaffold {

struct MemberEdit {
    enum class Outcome {
        already_listed,  // nothing to write
        edited,          // the entry added to the text in place
        rewritten,       // the text could not be edited safely: the whole table in canonical form
    };
    Outcome outcome;
    std::string text;  // the new manifest (empty when already listed)
};

struct MemberError {
    enum class Kind { not_toml, no_workspace, members_not_array };
    Kind kind;
    std::string detail;  // the parser's message for not_toml
};

// The manifest with `entry` appended to [workspace].members: in the array's own
// style (one line per element, or `, "x"` on one line), or as a `members = ["x"]`
// line under the [workspace] header when the key is missing. The edit is checked
// by parsing it again; where the array cannot be found safely in the text (an
// inline or dotted `workspace`, say) or the check fails, the table is rewritten.
std::expected<MemberEdit, MemberError> add_workspace_member(std::string_view manifest, std::string_view entry);

}  // namespace tamsel::scaffold
