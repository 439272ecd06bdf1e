// ICU's common data, left empty. What tamsel asks of ICU, case mapping and character properties, is
// built into its common library, which the static build links; the 31 MB data library holds locales,
// collation and converters, none of which it uses. The common library still needs this symbol; a
// table of contents with no entries makes any lookup of data fail as "not found", and no call of
// ours makes one (the case-mapping tables of names_test.cpp and composition_test.cpp would show one).
#include <cstdint>

#include <unicode/udata.h>
#include <unicode/utypes.h>

namespace {

// The layout ICU reads at its data entry point: a header of 32 bytes (its size, two magic bytes,
// the UDataInfo that names the format, padding) and a table of (name, data) pointer pairs.
struct alignas(16) EmptyCommonData {
    std::uint16_t header_size;
    std::uint8_t magic1;
    std::uint8_t magic2;
    UDataInfo info;
    char padding[8];
    std::uint32_t count;
    std::uint32_t reserved;
    const void* entries[2];
};

static_assert(sizeof(std::uint16_t) + 2 + sizeof(UDataInfo) + 8 == 32);

}  // namespace

extern "C" U_EXPORT const EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo),
     0,
     U_IS_BIG_ENDIAN,
     U_CHARSET_FAMILY,
     sizeof(char16_t),
     0,
     {'T', 'o', 'C', 'P'},  // a table of pointers
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {},
    0,
    0,
    {nullptr, nullptr},
};
