// The glyphCipher grade and the JSON members.
#include "commands/validate/glyphcipher.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tamsel::commands::glyphcipher {
namespace {

// Signal detection, client signals and the accept loop must all be present, with no issue, for
// full. An accept loop alone still grades as none; it takes a signal or a client finding to reach
// partial.
TEST(GlyphCipherGrade, AllThreeSignalsAndNoIssueForFull) {
    using L = ComplianceLevel;
    // clang-format off
    const struct {
        // legacy_warns does not move the grade: the two full rows differ only in it, as do the
        // last two partial rows. What holds a legacy file back is its issue.
        bool signal, client, accept, legacy_warns, issue;
        L level;
    } cases[] = {
        {false, false, false, false, true,  L::none},
        {false, true,  true,  false, true,  L::partial},   // clients only
        {true,  false, true,  false, true,  L::partial},
        {true,  true,  false, false, true,  L::partial},
        {true,  true,  true,  false, false, L::full},
        {true,  true,  true,  true,  false, L::full},      // legacy with a deprecation log
        // One legacy file logs a deprecation, another does not: its issue keeps the grade down.
        {true,  true,  true,  true,  true,  L::partial},
        {true,  true,  true,  false, true,  L::partial},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A fresh audit for each row, so no finding carries over from the row before.
        GlyphCipherAudit a;
        if (c.signal) a.signal_detection.emplace_back("src/net.rs: clear signal byte constant");
        if (c.client) a.client_signals.emplace_back("src/client.rs: glyphCipher client signal helper");
        a.accept_loop_found = c.accept;
        a.legacy_warns = c.legacy_warns;
        if (c.issue) a.issues.emplace_back("an issue");
        EXPECT_EQ(grade(a), c.level) << c.signal << c.client << c.accept << c.legacy_warns << c.issue;
    }
}

TEST(GlyphCipherJson, MembersInTheirFixedOrder) {
    // accept_loop_found, issues and signal_detection are left unset on purpose of the expected
    // text: they still appear, as false and as empty arrays, and are not dropped.
    GlyphCipherAudit a;
    a.corvel = "demo";
    a.compliance = ComplianceLevel::partial;
    a.client_signals = {"src/c.rs: manual signal write"};
    a.notes = {"src/l.rs: legacy fallback with deprecation log (compliant)"};
    a.legacy_warns = true;
    // Compares the dumped text rather than parsed values, because only the text shows the order of
    // the members.
    EXPECT_EQ(audit_json(a).dump(2),
              "{\n"
              "  \"accept_loop_found\": false,\n"
              "  \"client_signals\": [\n"
              "    \"src/c.rs: manual signal write\"\n"
              "  ],\n"
              "  \"compliance\": \"PARTIAL\",\n"
              "  \"issues\": [],\n"
              "  \"legacy_warns\": true,\n"
              "  \"notes\": [\n"
              "    \"src/l.rs: legacy fallback with deprecation log (compliant)\"\n"
              "  ],\n"
              "  \"corvel\": \"demo\",\n"
              "  \"signal_detection\": []\n"
              "}");
}

}  // namespace
}  // namespace tamsel::commands::glyphcipher
