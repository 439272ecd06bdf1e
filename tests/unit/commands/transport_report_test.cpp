// The transport compliance report: exemption by name, the Markdown text and the JSON members.
#include "commands/validate/transport_report.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tamsel::commands::transport_report {
namespace {

// Whole names are compared, with case folded on both sides, so neither a prefix nor a longer name
// matches. The accented letters below differ in their second byte by 0x20, the same distance as
// between ASCII cases, so a fold that flipped that bit in every byte would wrongly match them.
TEST(TransportReport, ExemptNamesIgnoreAsciiCaseOnly) {
    const std::vector<std::string> exempt{"hearthOS", "larkMesh", "Tamsel"};
    // clang-format off
    const struct { const char* name; bool exempt; } cases[] = {
        {"hearthos", true}, {"HEARTHOS", true}, {"LarkMesh", true}, {"tamsel", true},
        {"hearthOS2", false}, {"hearth", false}, {"", false}, {"tamsel-core", false},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(is_exempt(c.name, exempt), c.exempt) << c.name;
    // Only ASCII letters fold: U+00C9 is not U+00E9.
    EXPECT_FALSE(is_exempt("\xc3\x89t\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}));
    // With no exempt names, nothing is exempt.
    EXPECT_FALSE(is_exempt("hearthos", {}));
    EXPECT_FALSE(is_exempt("hearthos", {""}));
}

// 2025-03-07 09:05:59 UTC
constexpr std::chrono::sys_seconds STAMP{std::chrono::seconds{1741338359}};

// The time is cut to the minute, so 09:05:59 prints as 09:05.
TEST(TransportReport, MarkdownWithEveryStatusAndTheDependencyParagraph) {
    // The values after the name are the self-bind, injection and platform counts, the dependency
    // flag and the status. zeta is compliant yet has the dependency: the flag does not change the
    // status, so zeta counts among the 2 compliant and is still named in the violation paragraph.
    // A skipped entry keeps its row and is counted as exempt.
    const std::vector<CorvelAudit> audits{
        {"alpha", 0, 3, 1, false, AuditStatus::compliant}, {"beta", 2, 0, 0, true, AuditStatus::non_compliant},
        {"gamma", 0, 0, 0, false, AuditStatus::warnings},  {"hearthOS", 0, 0, 0, false, AuditStatus::skipped},
        {"zeta", 0, 1, 0, true, AuditStatus::compliant},
    };
    EXPECT_EQ(render_markdown_report(audits, STAMP),
              "# Transport Compliance Report\n"
              "\n"
              "Generated: 2025-03-07 09:05 UTC\n"
              "\n"
              "| Corvel | Status | Self-bind | Injection | Platform | Dep |\n"
              "|--------|--------|-----------|-----------|----------|-----|\n"
              "| alpha | \u2713 | 0 | 3 | 1 | \u2014 |\n"
              "| beta | \u2717 | 2 | 0 | 0 | \u26a0 tc |\n"
              "| gamma | \u26a0 | 0 | 0 | 0 | \u2014 |\n"
              "| hearthOS | \u2014 | 0 | 0 | 0 | \u2014 |\n"
              "| zeta | \u2713 | 0 | 1 | 0 | \u26a0 tc |\n"
              "\n"
              "**Summary**: 2 compliant, 1 warnings, 1 non-compliant, 1 exempt\n"
              "\n"
              "**\u26a0 tamsel-core dependency violation**: beta, zeta\n"
              "Corvels must implement TransportEndpoint locally \u2014 the wire format is the contract.\n");
}

TEST(TransportReport, EmptyReport) {
    // The table head and the summary are written even without rows, while the dependency paragraph
    // is left out when no entry has the flag.
    EXPECT_EQ(render_markdown_report({}, STAMP),
              "# Transport Compliance Report\n\nGenerated: 2025-03-07 09:05 UTC\n\n"
              "| Corvel | Status | Self-bind | Injection | Platform | Dep |\n"
              "|--------|--------|-----------|-----------|----------|-----|\n"
              "\n**Summary**: 0 compliant, 0 warnings, 0 non-compliant, 0 exempt\n");
    EXPECT_EQ(report_json({}).dump(2), "[]");
}

TEST(TransportReport, JsonMembersInTheirFixedOrder) {
    // The three counts differ, so two members swapped in the output would show.
    const std::vector<CorvelAudit> audits{{"demo", 4, 1, 2, true, AuditStatus::non_compliant},
                                          {"x", 0, 0, 0, false, AuditStatus::skipped}};
    // The status is written as a lower-case word here, not as the mark used in the Markdown table,
    // and skipped entries are kept. The dumped text is compared so that the order of the members
    // is checked as well.
    EXPECT_EQ(report_json(audits).dump(2),
              "[\n"
              "  {\n"
              "    \"has_tamsel_dep\": true,\n"
              "    \"injection_count\": 1,\n"
              "    \"platform_issues\": 2,\n"
              "    \"corvel\": \"demo\",\n"
              "    \"self_bind_count\": 4,\n"
              "    \"status\": \"non_compliant\"\n"
              "  },\n"
              "  {\n"
              "    \"has_tamsel_dep\": false,\n"
              "    \"injection_count\": 0,\n"
              "    \"platform_issues\": 0,\n"
              "    \"corvel\": \"x\",\n"
              "    \"self_bind_count\": 0,\n"
              "    \"status\": \"skipped\"\n"
              "  }\n"
              "]");
}

}  // namespace
}  // namespace tamsel::commands::transport_report
