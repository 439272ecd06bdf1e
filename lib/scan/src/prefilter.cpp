/*
 * Searches a text for up to 64 patterns at once by looking only where a rare short window of some
 * pattern may begin. build picks the rarest window of each pattern, spreads the windows over a few
 * buckets, and writes the buckets as bits into lookup tables indexed by the low and high half of a
 * byte. find slides those tables over the text, 32 positions at a time with AVX2 or one at a time
 * without, and hands each surviving position to check, which compares whole patterns. The tables
 * may let wrong places through but never lose a right one. A set of live buckets runs through the
 * search and shrinks as patterns are found, so the scan can stop early, and find then still has to
 * settle whether the unread rest is ASCII.
 */
#include "tamsel/scan/prefilter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tamsel::scan {

namespace {

// How rare each byte is in Rust sources: 8 x -log2 of its share of the bytes of the crate sources
// Debian ships (29 MB of them), so that rarities add up as shares multiply. Bytes never seen there
// count as 198. With the pairs below they score a window; alone they estimate a bucket's places.
// clang-format off
constexpr std::array<std::uint8_t, 256> RARITY{
    198, 186, 190, 190, 198, 198, 198, 198, 198, 172,  40, 198, 198,  84, 198, 198,  // 0x00
    198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198,  // 0x10
     17,  70,  65,  76,  85, 119,  70,  61,  51,  51,  72,  84,  48,  68,  57,  49,  // 0x20
     51,  61,  65,  68,  70,  76,  73,  80,  73,  80,  45,  56,  72,  57,  64,  91,  // 0x30
    115,  57,  69,  59,  55,  52,  64,  69,  70,  55, 101,  80,  60,  66,  58,  56,  // 0x40
     60,  95,  54,  53,  53,  63,  71,  69,  83,  73,  97,  70,  81,  70, 108,  44,  // 0x50
     68,  42,  54,  46,  50,  35,  50,  58,  55,  43,  93,  65,  46,  52,  41,  43,  // 0x60
     48,  80,  42,  41,  37,  45,  64,  63,  58,  62,  75,  62,  82,  62, 131, 190,  // 0x70
    102, 116, 116, 115, 112, 113, 116, 116, 117, 118, 115, 118, 115, 117, 118, 116,  // 0x80
     98, 101, 115, 115, 116, 117, 110, 121, 117, 112, 115, 115, 113, 103, 104, 105,  // 0x90
    109, 117, 119, 118, 114, 116, 115, 115, 114, 115, 113, 115, 113, 114, 114, 116,  // 0xA0
    110, 113, 108, 111, 115, 115, 116, 118, 109, 106, 110, 112, 113, 112, 115, 109,  // 0xB0
    198, 198, 130, 127, 122, 122, 126, 123, 123, 133, 146, 138, 198, 133, 127, 125,  // 0xC0
    140, 127, 123, 122, 123, 137, 146, 145, 142, 144, 174, 138, 149, 159, 154, 142,  // 0xD0
    100,  94,  98, 120, 153, 172, 198, 180, 198, 160,  99, 125, 125, 130, 186, 112,  // 0xE0
     88, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198, 198,  // 0xF0
};
// clang-format on

// The 1,024 commonest pairs of bytes in the same sources, on the same scale, ordered by pair: the
// bytes of a pair are far from independent ("#[", "::", "//", "0x" are much commoner than their
// bytes say). Any other pair is at least as rare as the rarest of these.
struct PairRarity {
    std::uint16_t pair;  // first byte in the high half
    std::uint8_t rarity;
};
// clang-format off
constexpr PairRarity COMMON_PAIRS[] = {
    {0x0a0a, 71}, {0x0a20, 45}, {0x0a23, 88}, {0x0a2f, 73}, {0x0a44, 104}, {0x0a53, 101}, {0x0a66, 102}, {0x0a69, 93},
    {0x0a70, 66}, {0x0a75, 93}, {0x0a7d, 80}, {0x0d0a, 84}, {0x2020, 24}, {0x2022, 80}, {0x2023, 83}, {0x2024, 92},
    {0x2026, 77}, {0x2027, 79}, {0x2028, 73}, {0x2029, 85}, {0x202a, 77}, {0x202b, 87}, {0x202d, 74}, {0x202e, 91},
    {0x202f, 66}, {0x2030, 64}, {0x2031, 78}, {0x2032, 86}, {0x2033, 91}, {0x2034, 91}, {0x2035, 98}, {0x2036, 101},
    {0x2037, 104}, {0x2038, 102}, {0x203a, 71}, {0x203c, 97}, {0x203d, 58}, {0x2041, 85}, {0x2042, 85}, {0x2043, 82},
    {0x2044, 72}, {0x2045, 80}, {0x2046, 87}, {0x2047, 95}, {0x2048, 84}, {0x2049, 80}, {0x204c, 83}, {0x204d, 91},
    {0x204e, 86}, {0x204f, 87}, {0x2050, 79}, {0x2052, 83}, {0x2053, 70}, {0x2054, 78}, {0x2055, 80}, {0x2056, 90},
    {0x2057, 89}, {0x205b, 86}, {0x205f, 84}, {0x2060, 79}, {0x2061, 66}, {0x2062, 75}, {0x2063, 61}, {0x2064, 78},
    {0x2065, 78}, {0x2066, 64}, {0x2067, 89}, {0x2068, 84}, {0x2069, 66}, {0x206b, 100}, {0x206c, 71}, {0x206d, 75},
    {0x206e, 80}, {0x206f, 75}, {0x2070, 68}, {0x2072, 75}, {0x2073, 64}, {0x2074, 63}, {0x2075, 74}, {0x2076, 83},
    {0x2077, 78}, {0x2078, 102}, {0x2079, 104}, {0x207b, 66}, {0x207c, 95}, {0x207d, 69}, {0x2120, 89}, {0x2128, 80},
    {0x215b, 102}, {0x217b, 90}, {0x2229, 82}, {0x222c, 85}, {0x2261, 103}, {0x2266, 100}, {0x2273, 103}, {0x2320, 97},
    {0x235b, 79}, {0x2428, 101}, {0x2620, 102}, {0x2627, 98}, {0x265b, 96}, {0x266d, 86}, {0x2673, 88}, {0x2729, 80},
    {0x272c, 79}, {0x275c, 91}, {0x2761, 95}, {0x2773, 99}, {0x27e0, 102}, {0x27e1, 95}, {0x27e2, 100}, {0x27ea, 100},
    {0x27f0, 89}, {0x280a, 84}, {0x2822, 87}, {0x2824, 99}, {0x2826, 81}, {0x2827, 79}, {0x2828, 99}, {0x2829, 68},
    {0x2830, 98}, {0x2831, 100}, {0x285f, 102}, {0x2861, 93}, {0x2862, 102}, {0x2863, 92}, {0x2864, 101}, {0x2865, 104},
    {0x2866, 89}, {0x2869, 97}, {0x286d, 100}, {0x286e, 99}, {0x2870, 102}, {0x2872, 99}, {0x2873, 85}, {0x2874, 92},
    {0x2876, 96}, {0x287c, 99}, {0x290a, 80}, {0x2920, 67}, {0x2929, 76}, {0x292c, 71}, {0x292e, 83}, {0x293b, 68},
    {0x293f, 101}, {0x295d, 83}, {0x2a20, 93}, {0x2a2a, 103}, {0x2a63, 97}, {0x2a6d, 84}, {0x2b20, 88}, {0x2c0a, 58},
    {0x2c20, 55}, {0x2d20, 102}, {0x2d2d, 96}, {0x2d3e, 76}, {0x2e0a, 79}, {0x2e20, 92}, {0x2e2e, 93}, {0x2e30, 97},
    {0x2e31, 103}, {0x2e61, 90}, {0x2e62, 104}, {0x2e63, 90}, {0x2e64, 102}, {0x2e65, 100}, {0x2e66, 92}, {0x2e68, 101},
    {0x2e69, 87}, {0x2e6c, 97}, {0x2e6d, 100}, {0x2e6e, 103}, {0x2e70, 93}, {0x2e72, 96}, {0x2e73, 90}, {0x2e74, 98},
    {0x2e75, 96}, {0x2e77, 103}, {0x2f0a, 81}, {0x2f20, 64}, {0x2f21, 90}, {0x2f2f, 54}, {0x3020, 89}, {0x3029, 94},
    {0x302c, 84}, {0x302e, 95}, {0x3030, 64}, {0x3031, 90}, {0x3032, 93}, {0x3033, 100}, {0x3034, 97}, {0x3038, 101},
    {0x303b, 85}, {0x3078, 66}, {0x3120, 97}, {0x3129, 99}, {0x312c, 91}, {0x312e, 100}, {0x3130, 86}, {0x3131, 86},
    {0x3132, 90}, {0x3133, 102}, {0x3134, 104}, {0x3135, 103}, {0x3136, 95}, {0x313b, 92}, {0x315f, 92}, {0x3220, 97},
    {0x3229, 98}, {0x322c, 89}, {0x322e, 103}, {0x3230, 94}, {0x3235, 103}, {0x3238, 100}, {0x323a, 103}, {0x323b, 90},
    {0x325f, 97}, {0x332c, 97}, {0x3330, 104}, {0x3332, 84}, {0x333b, 98}, {0x3344, 89}, {0x342c, 92}, {0x3430, 96},
    {0x343b, 94}, {0x352c, 98}, {0x3530, 103}, {0x353b, 100}, {0x362c, 100}, {0x3634, 88}, {0x363b, 99}, {0x372c, 102},
    {0x373b, 101}, {0x382c, 98}, {0x3830, 94}, {0x383b, 96}, {0x392c, 103}, {0x393b, 102}, {0x3a20, 55}, {0x3a3a, 59},
    {0x3a45, 101}, {0x3a49, 103}, {0x3a52, 96}, {0x3a53, 103}, {0x3a63, 73}, {0x3a66, 97}, {0x3a69, 100}, {0x3a6d, 102},
    {0x3a6e, 90}, {0x3a70, 103}, {0x3a73, 92}, {0x3a74, 95}, {0x3a7b, 99}, {0x3b0a, 56}, {0x3b20, 95}, {0x3c27, 92},
    {0x3c53, 104}, {0x3c54, 95}, {0x3d20, 59}, {0x3d3d, 90}, {0x3d3e, 88}, {0x3e0a, 104}, {0x3e20, 68}, {0x3e28, 95},
    {0x3e2c, 96}, {0x3e3e, 101}, {0x4142, 101}, {0x4143, 90}, {0x4144, 91}, {0x4147, 90}, {0x4149, 101}, {0x414c, 87},
    {0x414d, 96}, {0x414e, 87}, {0x4150, 93}, {0x4152, 87}, {0x4153, 92}, {0x4154, 79}, {0x4158, 104}, {0x415f, 101},
    {0x4164, 104}, {0x4172, 101}, {0x4173, 104}, {0x4174, 104}, {0x4241, 100}, {0x4249, 103}, {0x424c, 97}, {0x424f, 97},
    {0x4255, 103}, {0x425f, 99}, {0x426f, 103}, {0x4275, 97}, {0x4341, 92}, {0x4343, 103}, {0x4345, 85}, {0x4348, 92},
    {0x434b, 98}, {0x434c, 100}, {0x434f, 85}, {0x4352, 95}, {0x4353, 101}, {0x4354, 87}, {0x435f, 94}, {0x4361, 102},
    {0x436c, 99}, {0x436f, 86}, {0x4420, 84}, {0x442c, 86}, {0x4431, 89}, {0x4433, 89}, {0x443a, 94}, {0x4441, 100},
    {0x4444, 104}, {0x4445, 81}, {0x4449, 92}, {0x444c, 98}, {0x444f, 99}, {0x4452, 102}, {0x4453, 104}, {0x4457, 80},
    {0x445f, 81}, {0x4461, 102}, {0x4465, 89}, {0x4469, 101}, {0x4520, 96}, {0x452c, 94}, {0x453a, 91}, {0x4541, 90},
    {0x4543, 88}, {0x4544, 88}, {0x4546, 96}, {0x4547, 102}, {0x454c, 97}, {0x454d, 97}, {0x454e, 83}, {0x4552, 75},
    {0x4553, 79}, {0x4554, 86}, {0x4556, 95}, {0x4558, 94}, {0x4559, 100}, {0x455f, 74}, {0x456e, 99}, {0x4572, 91},
    {0x4578, 94}, {0x462c, 97}, {0x4641, 103}, {0x4645, 104}, {0x4646, 89}, {0x4649, 88}, {0x464c, 99}, {0x464f, 90},
    {0x465f, 97}, {0x4669, 98}, {0x466c, 103}, {0x466f, 97}, {0x472c, 98}, {0x4745, 88}, {0x4752, 104}, {0x4755, 100},
    {0x475f, 92}, {0x4765, 98}, {0x4841, 91}, {0x4845, 99}, {0x4849, 103}, {0x484f, 101}, {0x4852, 91}, {0x485f, 103},
    {0x4861, 95}, {0x4941, 104}, {0x4943, 88}, {0x4944, 79}, {0x4945, 103}, {0x4946, 100}, {0x4947, 98}, {0x494c, 94},
    {0x494d, 96}, {0x494e, 74}, {0x494f, 87}, {0x4950, 97}, {0x4952, 103}, {0x4953, 91}, {0x4954, 87}, {0x4956, 104},
    {0x495a, 103}, {0x495f, 102}, {0x4964, 102}, {0x496e, 85}, {0x4974, 93}, {0x4b45, 93}, {0x4b5f, 104}, {0x4c41, 91},
    {0x4c45, 84}, {0x4c49, 88}, {0x4c4c, 98}, {0x4c4f, 84}, {0x4c50, 90}, {0x4c54, 90}, {0x4c5f, 92}, {0x4c65, 100},
    {0x4c69, 96}, {0x4c6f, 100}, {0x4d41, 87}, {0x4d45, 87}, {0x4d49, 95}, {0x4d4f, 100}, {0x4d50, 100}, {0x4d5f, 94},
    {0x4d61, 94}, {0x4d75, 102}, {0x4e3a, 101}, {0x4e41, 98}, {0x4e43, 99}, {0x4e44, 90}, {0x4e45, 88}, {0x4e46, 92},
    {0x4e47, 86}, {0x4e49, 100}, {0x4e4f, 91}, {0x4e53, 94}, {0x4e54, 79}, {0x4e55, 101}, {0x4e5f, 87}, {0x4e61, 101},
    {0x4e6f, 92}, {0x4f43, 93}, {0x4f44, 95}, {0x4f49, 100}, {0x4f4c, 89}, {0x4f4d, 100}, {0x4f4e, 78}, {0x4f4f, 96},
    {0x4f50, 92}, {0x4f52, 73}, {0x4f53, 103}, {0x4f54, 91}, {0x4f55, 94}, {0x4f57, 102}, {0x4f5f, 92}, {0x4f6b, 99},
    {0x4f70, 98}, {0x4f75, 104}, {0x5041, 91}, {0x5043, 94}, {0x5045, 88}, {0x5049, 97}, {0x504c, 103}, {0x504f, 93},
    {0x5050, 100}, {0x5052, 88}, {0x5053, 98}, {0x5054, 93}, {0x5055, 103}, {0x505f, 91}, {0x5061, 90}, {0x506f, 101},
    {0x5072, 94}, {0x522c, 91}, {0x523a, 101}, {0x5241, 90}, {0x5243, 104}, {0x5244, 78}, {0x5245, 76}, {0x5249, 86},
    {0x524d, 100}, {0x524f, 84}, {0x5252, 94}, {0x5253, 99}, {0x5254, 89}, {0x5255, 96}, {0x5256, 104}, {0x5259, 97},
    {0x525f, 84}, {0x5261, 104}, {0x5265, 80}, {0x5320, 98}, {0x533a, 97}, {0x5341, 91}, {0x5343, 95}, {0x5345, 83},
    {0x5348, 96}, {0x5349, 89}, {0x534f, 95}, {0x5350, 94}, {0x5353, 88}, {0x5354, 76}, {0x5355, 89}, {0x5359, 87},
    {0x535f, 79}, {0x5365, 81}, {0x5369, 96}, {0x536f, 92}, {0x5370, 102}, {0x5374, 88}, {0x5420, 89}, {0x5421, 101},
    {0x542c, 87}, {0x543a, 91}, {0x543e, 97}, {0x5441, 84}, {0x5443, 104}, {0x5445, 79}, {0x5448, 95}, {0x5449, 84},
    {0x544f, 92}, {0x5450, 104}, {0x5452, 82}, {0x5453, 96}, {0x5454, 99}, {0x5455, 92}, {0x5459, 91}, {0x545f, 79},
    {0x5468, 89}, {0x546f, 96}, {0x5472, 101}, {0x5479, 98}, {0x5543, 95}, {0x5545, 102}, {0x5549, 87}, {0x554c, 84},
    {0x554d, 101}, {0x554e, 95}, {0x5550, 102}, {0x5552, 96}, {0x5553, 86}, {0x5554, 94}, {0x556e, 94}, {0x5641, 97},
    {0x5645, 91}, {0x5649, 96}, {0x5661, 99}, {0x5665, 97}, {0x574f, 79}, {0x5753, 99}, {0x5854, 103}, {0x585f, 104},
    {0x5950, 95}, {0x5953, 87}, {0x595f, 91}, {0x5a45, 104}, {0x5b60, 96}, {0x5b63, 89}, {0x5b69, 99}, {0x5b74, 99},
    {0x5b75, 102}, {0x5c75, 91}, {0x5c78, 99}, {0x5d0a, 80}, {0x5d20, 94}, {0x5d29, 93}, {0x5d2c, 95}, {0x5f20, 96},
    {0x5f41, 87}, {0x5f42, 92}, {0x5f43, 82}, {0x5f44, 85}, {0x5f45, 89}, {0x5f46, 89}, {0x5f47, 96}, {0x5f48, 99},
    {0x5f49, 81}, {0x5f4c, 94}, {0x5f4d, 85}, {0x5f4e, 90}, {0x5f4f, 94}, {0x5f50, 83}, {0x5f52, 87}, {0x5f53, 79},
    {0x5f54, 88}, {0x5f55, 96}, {0x5f56, 98}, {0x5f57, 101}, {0x5f5f, 94}, {0x5f61, 85}, {0x5f62, 91}, {0x5f63, 85},
    {0x5f64, 97}, {0x5f65, 82}, {0x5f66, 89}, {0x5f67, 101}, {0x5f68, 101}, {0x5f69, 74}, {0x5f6c, 82}, {0x5f6d, 87},
    {0x5f6e, 93}, {0x5f6f, 92}, {0x5f70, 87}, {0x5f72, 87}, {0x5f73, 79}, {0x5f74, 79}, {0x5f75, 87}, {0x5f76, 93},
    {0x5f77, 98}, {0x600a, 97}, {0x6020, 87}, {0x602e, 101}, {0x605d, 96}, {0x6060, 90}, {0x6120, 84}, {0x612c, 96},
    {0x613a, 104}, {0x6162, 86}, {0x6163, 77}, {0x6164, 76}, {0x6166, 93}, {0x6167, 86}, {0x6169, 82}, {0x616b, 97},
    {0x616c, 68}, {0x616d, 79}, {0x616e, 69}, {0x6170, 78}, {0x6172, 68}, {0x6173, 68}, {0x6174, 62}, {0x6175, 97},
    {0x6176, 99}, {0x6177, 92}, {0x6178, 102}, {0x6179, 90}, {0x6220, 62}, {0x6228, 104}, {0x6261, 92}, {0x6265, 84},
    {0x6269, 92}, {0x626c, 83}, {0x626f, 90}, {0x6273, 102}, {0x6275, 84}, {0x6279, 93}, {0x6320, 91}, {0x6328, 102},
    {0x632c, 103}, {0x633a, 93}, {0x635f, 70}, {0x6361, 79}, {0x6363, 96}, {0x6365, 74}, {0x6366, 84}, {0x6368, 75},
    {0x6369, 94}, {0x636b, 78}, {0x636c, 89}, {0x636f, 62}, {0x6372, 84}, {0x6373, 100}, {0x6374, 74}, {0x6375, 95},
    {0x6376, 103}, {0x640a, 103}, {0x6420, 73}, {0x6422, 103}, {0x6428, 84}, {0x6429, 99}, {0x642c, 89}, {0x642e, 95},
    {0x643a, 81}, {0x645f, 82}, {0x6461, 91}, {0x6464, 90}, {0x6465, 69}, {0x6467, 99}, {0x6469, 84}, {0x646c, 94},
    {0x646f, 88}, {0x6472, 91}, {0x6473, 93}, {0x6475, 97}, {0x6477, 101}, {0x6479, 100}, {0x650a, 87}, {0x6520, 59},
    {0x6522, 100}, {0x6528, 76}, {0x6529, 86}, {0x652c, 85}, {0x652e, 87}, {0x653a, 75}, {0x653b, 102}, {0x653e, 101},
    {0x6549, 103}, {0x655d, 100}, {0x655f, 79}, {0x6560, 102}, {0x6561, 72}, {0x6562, 95}, {0x6563, 74}, {0x6564, 68},
    {0x6565, 86}, {0x6566, 84}, {0x6567, 93}, {0x6569, 97}, {0x656c, 65}, {0x656d, 79}, {0x656e, 64}, {0x6570, 90},
    {0x6571, 85}, {0x6572, 58}, {0x6573, 66}, {0x6574, 65}, {0x6576, 87}, {0x6577, 87}, {0x6578, 76}, {0x6579, 97},
    {0x6620, 78}, {0x6629, 92}, {0x662c, 86}, {0x662e, 80}, {0x663a, 92}, {0x665f, 99}, {0x6661, 89}, {0x6665, 79},
    {0x6666, 87}, {0x6667, 86}, {0x6669, 80}, {0x666c, 94}, {0x666d, 95}, {0x666e, 73}, {0x666f, 76}, {0x6672, 91},
    {0x6673, 99}, {0x6674, 103}, {0x6675, 93}, {0x6720, 78}, {0x6728, 88}, {0x672c, 97}, {0x672e, 104}, {0x673a, 97},
    {0x675f, 89}, {0x6765, 77}, {0x6768, 96}, {0x6769, 93}, {0x676e, 95}, {0x6772, 94}, {0x6773, 95}, {0x6775, 100},
    {0x6820, 85}, {0x6828, 95}, {0x683a, 99}, {0x685f, 96}, {0x6861, 75}, {0x6865, 68}, {0x6869, 82}, {0x686f, 88},
    {0x6872, 90}, {0x6874, 94}, {0x6875, 102}, {0x6933, 99}, {0x6961, 85}, {0x6962, 93}, {0x6963, 76}, {0x6964, 81},
    {0x6965, 85}, {0x6966, 81}, {0x6967, 85}, {0x696c, 79}, {0x696d, 77}, {0x696e, 58}, {0x696f, 73}, {0x6970, 96},
    {0x6972, 89}, {0x6973, 71}, {0x6974, 67}, {0x6976, 86}, {0x6978, 99}, {0x697a, 78}, {0x6a65, 103}, {0x6b20, 96},
    {0x6b28, 92}, {0x6b3a, 100}, {0x6b5f, 98}, {0x6b65, 78}, {0x6b69, 92}, {0x6b73, 104}, {0x6c20, 80}, {0x6c22, 103},
    {0x6c28, 96}, {0x6c29, 101}, {0x6c2e, 103}, {0x6c3a, 95}, {0x6c3c, 97}, {0x6c5f, 94}, {0x6c61, 80}, {0x6c64, 83},
    {0x6c65, 64}, {0x6c66, 71}, {0x6c69, 74}, {0x6c6c, 74}, {0x6c6f, 71}, {0x6c70, 98}, {0x6c73, 90}, {0x6c74, 84},
    {0x6c75, 85}, {0x6c79, 90}, {0x6d20, 90}, {0x6d3a, 95}, {0x6d5f, 92}, {0x6d61, 74}, {0x6d62, 103}, {0x6d65, 71},
    {0x6d69, 87}, {0x6d6d, 102}, {0x6d6f, 87}, {0x6d70, 77}, {0x6d73, 96}, {0x6d74, 94}, {0x6d75, 72}, {0x6e20, 65},
    {0x6e21, 104}, {0x6e28, 87}, {0x6e29, 100}, {0x6e2c, 100}, {0x6e2e, 98}, {0x6e3a, 88}, {0x6e3c, 101}, {0x6e5f, 91},
    {0x6e61, 84}, {0x6e63, 78}, {0x6e64, 71}, {0x6e65, 69}, {0x6e66, 95}, {0x6e67, 70}, {0x6e69, 83}, {0x6e6b, 96},
    {0x6e6c, 91}, {0x6e6e, 90}, {0x6e6f, 79}, {0x6e70, 96}, {0x6e73, 62}, {0x6e74, 63}, {0x6e75, 90}, {0x6e76, 104},
    {0x6e77, 96}, {0x6e79, 99}, {0x6f20, 81}, {0x6f3a, 92}, {0x6f5f, 88}, {0x6f61, 104}, {0x6f62, 103}, {0x6f63, 76},
    {0x6f64, 81}, {0x6f66, 86}, {0x6f67, 102}, {0x6f69, 93}, {0x6f6b, 84}, {0x6f6c, 82}, {0x6f6d, 77}, {0x6f6e, 57},
    {0x6f6f, 88}, {0x6f70, 82}, {0x6f72, 65}, {0x6f73, 87}, {0x6f74, 80}, {0x6f75, 78}, {0x6f76, 95}, {0x6f77, 85},
    {0x7020, 97}, {0x7028, 90}, {0x703a, 97}, {0x705f, 98}, {0x7061, 75}, {0x7065, 73}, {0x7068, 99}, {0x7069, 89},
    {0x706c, 79}, {0x706f, 85}, {0x7070, 92}, {0x7072, 81}, {0x7073, 96}, {0x7074, 83}, {0x7075, 61}, {0x7121, 93},
    {0x7175, 92}, {0x7220, 72}, {0x7222, 100}, {0x7228, 82}, {0x7229, 91}, {0x722c, 89}, {0x722e, 87}, {0x723a, 82},
    {0x723c, 99}, {0x723e, 101}, {0x725f, 88}, {0x7261, 70}, {0x7263, 90}, {0x7264, 87}, {0x7265, 61}, {0x7266, 103},
    {0x7267, 88}, {0x7269, 71}, {0x726b, 99}, {0x726c, 103}, {0x726d, 86}, {0x726e, 86}, {0x726f, 72}, {0x7272, 80},
    {0x7273, 82}, {0x7274, 77}, {0x7275, 80}, {0x7276, 99}, {0x7279, 87}, {0x730a, 95}, {0x7320, 67}, {0x7322, 102},
    {0x7328, 90}, {0x7329, 94}, {0x732c, 94}, {0x732e, 87}, {0x733a, 82}, {0x735f, 84}, {0x7361, 89}, {0x7363, 91},
    {0x7365, 60}, {0x7368, 81}, {0x7369, 73}, {0x736b, 96}, {0x736c, 100}, {0x736f, 87}, {0x7370, 83}, {0x7373, 76},
    {0x7374, 57}, {0x7375, 81}, {0x7379, 89}, {0x740a, 100}, {0x7420, 54}, {0x7421, 94}, {0x7428, 79}, {0x7429, 88},
    {0x742c, 83}, {0x742e, 88}, {0x743a, 78}, {0x743b, 94}, {0x743c, 92}, {0x745d, 99}, {0x745f, 73}, {0x7461, 71},
    {0x7463, 89}, {0x7464, 91}, {0x7465, 61}, {0x7468, 65}, {0x7469, 69}, {0x746c, 100}, {0x746d, 104}, {0x746f, 71},
    {0x7470, 95}, {0x7472, 68}, {0x7473, 84}, {0x7474, 81}, {0x7475, 79}, {0x7479, 79}, {0x7533, 97}, {0x7536, 102},
    {0x7538, 98}, {0x7561, 94}, {0x7562, 62}, {0x7563, 82}, {0x7565, 82}, {0x7566, 91}, {0x7567, 95}, {0x7569, 89},
    {0x756c, 78}, {0x756d, 85}, {0x756e, 74}, {0x7570, 89}, {0x7572, 76}, {0x7573, 73}, {0x7574, 66}, {0x757b, 91},
    {0x7661, 82}, {0x7665, 75}, {0x7669, 88}, {0x766f, 102}, {0x7720, 103}, {0x7728, 90}, {0x775f, 103}, {0x7761, 89},
    {0x7765, 94}, {0x7768, 89}, {0x7769, 85}, {0x776e, 92}, {0x776f, 98}, {0x7772, 89}, {0x7820, 97}, {0x7829, 103},
    {0x7830, 80}, {0x7831, 96}, {0x7832, 98}, {0x7833, 101}, {0x7834, 93}, {0x7835, 103}, {0x7838, 92}, {0x7839, 104},
    {0x783a, 99}, {0x7843, 103}, {0x7846, 100}, {0x7861, 96}, {0x7863, 102}, {0x7865, 97}, {0x7870, 91}, {0x7874, 87},
    {0x7920, 82}, {0x7928, 93}, {0x792c, 102}, {0x793a, 97}, {0x795f, 94}, {0x796e, 89}, {0x7970, 82}, {0x7973, 96},
    {0x7974, 96}, {0x7a65, 78}, {0x7b0a, 67}, {0x7b20, 100}, {0x7b31, 98}, {0x7b73, 99}, {0x7b7d, 102}, {0x7c20, 89},
    {0x7d0a, 67}, {0x7d20, 101}, {0x7d27, 91}, {0x7d29, 98}, {0x7d3b, 93}, {0x7d7d, 95}, {0xf090, 103}, {0xf091, 104},
};
// clang-format on
constexpr int UNLISTED_PAIR = 104;

// A listed pair gives its measured rarity, any other the sum of its two bytes' rarities but no
// less than 104. "::" is listed at 59, though its bytes add up to 45 + 45 = 90. "tn" is not listed
// and its bytes add up to only 37 + 41 = 78, so it is raised to 104.
int pair_rarity(unsigned char a, unsigned char b) {
    const auto key = static_cast<std::uint16_t>(a << 8 | b);
    // The binary search relies on COMMON_PAIRS being in ascending order of pair, so an entry added
    // out of place could hide others.
    const auto* it = std::ranges::lower_bound(COMMON_PAIRS, key, {}, &PairRarity::pair);
    if (it != std::end(COMMON_PAIRS) && it->pair == key) return it->rarity;
    return std::max(RARITY[a] + RARITY[b], UNLISTED_PAIR);
}

// The rarity of a window, each byte taken as depending on the one before it.
int window_rarity(std::string_view w) {
    const auto byte = [&](std::size_t j) { return static_cast<unsigned char>(w[j]); };
    // A single byte has no pair to look up, and reading byte(1) would run past the window. An
    // empty window is not allowed here; build keeps width_ at 1 or more.
    if (w.size() == 1) return RARITY[byte(0)];
    int r = pair_rarity(byte(0), byte(1));
    // Each further pair counts the byte it shares with the pair before it a second time, so that
    // byte's own rarity comes off again. For "fn " that makes 73 for "fn", plus 65 for "n ", less
    // 41 for "n", which is 97.
    for (std::size_t j = 1; j + 1 < w.size(); ++j) r += pair_rarity(byte(j), byte(j + 1)) - RARITY[byte(j)];
    return r;
}

// Each byte's share of the bytes, from RARITY.
const std::array<double, 256>& shares() {
    // Filled on the first call and only read after that; the language makes the initialisation of
    // a local static happen once even when threads race to it.
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        // Undoes the scale of RARITY: a space has 17, so its share is 2^(-17/8), about 0.23 of all
        // bytes.
        for (std::size_t b = 0; b < 256; ++b) t[b] = std::exp2(-RARITY[b] / 8.0);
        return t;
    }();
    return table;
}

// Past this share of positions looked at, the automaton's one step a byte is as quick.
constexpr double WORTH_IT = 1.0 / 64;

bool has_avx2() {
#if defined(__x86_64__)
    // Asked of the running processor, not of the compiler's settings, since run_avx2 alone is
    // built for AVX2 and the rest of the program has to run without it.
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// The buckets' windows as their tables see them: per window byte, which low and high halves occur.
struct Nibbles {
    // Bit k of low[j] is set when byte j of some window in the bucket has k as its low half, and
    // high[j] does the same for the upper half. Three entries limit a window to three bytes.
    std::array<std::uint16_t, 3> low{};
    std::array<std::uint16_t, 3> high{};
    bool used = false;

    // Halves are recorded apart from each other, so a bucket lets through more than its own
    // windows. With 'a' (0x61) and 'r' (0x72) in it, low has 1 and 2 and high has 6 and 7, which
    // also admits 'b' (0x62) and 'q' (0x71). That surplus is what looks measures and what check
    // has to weed out.
    void add(std::string_view window) {
        for (std::size_t j = 0; j < window.size(); ++j) {
            const auto b = static_cast<unsigned char>(window[j]);
            low[j] = static_cast<std::uint16_t>(low[j] | 1u << (b & 15u));
            high[j] = static_cast<std::uint16_t>(high[j] | 1u << (b >> 4));
        }
        used = true;
    }
    // The share of positions where the tables let a window of this bucket start.
    double looks(std::size_t width) const {
        // An unused bucket costs nothing, so the first window put into it is charged its full
        // share.
        if (!used) return 0;
        double p = 1;
        for (std::size_t j = 0; j < width; ++j) {
            // Every byte whose two halves are both in the tables.
            double s = 0;
            // hi &= hi - 1 clears the lowest set bit, so the two loops visit just the recorded
            // halves and join each pair back into a byte.
            for (unsigned hi = high[j]; hi != 0; hi &= hi - 1) {
                for (unsigned lo = low[j]; lo != 0; lo &= lo - 1)
                    s += shares()[static_cast<unsigned>(std::countr_zero(hi)) << 4 |
                                  static_cast<unsigned>(std::countr_zero(lo))];
            }
            // The window's bytes are treated as independent here, unlike in window_rarity, so the
            // result is an estimate for comparing buckets and not an exact rate.
            p *= s;
        }
        return p;
    }
};

}  // namespace

// Returns nothing when there is no pattern with a byte in it, or when the caller asked for
// when_faster and the estimate does not favour the prefilter. PatternSet then uses its automaton
// instead.
std::optional<Prefilter> Prefilter::build(std::span<const std::string_view> patterns, Use use) {
    Prefilter f;
    f.vectors_ = has_avx2();
    // run_plain does a table walk for every position, so without the vector loop there is no gain
    // to expect. With Use::always the build goes on and find falls back to run_plain.
    if (use == Use::when_faster && !f.vectors_) return std::nullopt;

    std::size_t shortest = 0;
    for (auto p : patterns) {
        // Empty patterns are left out, or they would force a width of zero. They get no bucket
        // either, so find never reports them; PatternSet adds them to the result itself.
        if (!p.empty() && (shortest == 0 || p.size() < shortest)) shortest = p.size();
    }
    if (shortest == 0) return std::nullopt;
    // One width serves all patterns, so the shortest non-empty one sets it, and every such pattern
    // has at least one whole window. Beside "fn", even a long pattern is looked for by two bytes.
    f.width_ = std::min(shortest, MAX_WINDOW);

    // Each pattern's rarest window, the first of equals; patterns with the same window go together.
    std::map<std::string, std::vector<Member>> windows;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        const std::string_view p = patterns[i];
        // Added before the test for empty, so that texts_ keeps the numbering of the input and a
        // Member's pattern works both as an index here and as a bit in the mask.
        f.texts_.emplace_back(p);
        if (p.empty()) continue;
        std::size_t best = 0;
        int best_rarity = -1;
        for (std::size_t at = 0; at + f.width_ <= p.size(); ++at) {
            const int rarity = window_rarity(p.substr(at, f.width_));
            // The strict comparison keeps the earliest of equal windows. The start value of -1
            // lies below the rarity of an ordinary window, so the first one is taken.
            if (rarity > best_rarity) {
                best = at;
                best_rarity = rarity;
            }
        }
        // The member remembers where in its pattern the window lies, since check meets the window
        // first and has to step back to the pattern's start. Head and mask stay zero until the
        // bucket is known.
        windows[std::string(p.substr(best, f.width_))].push_back(
            {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(best), 0, 0});
    }

    // The commonest windows first, each into the bucket it makes least worse: eight windows or
    // fewer get a bucket each, and more share with those that have the most bits in common.
    std::vector<const std::pair<const std::string, std::vector<Member>>*> order;
    // These point into the map's own nodes, so windows must not lose entries while order is in
    // use.
    for (const auto& w : windows) order.push_back(&w);
    // The map yields windows in string order and the sort is stable, so windows of equal rarity
    // keep that order and the same patterns give the same buckets on each run.
    std::ranges::stable_sort(order, {}, [&](const auto* w) { return window_rarity(w->first); });
    std::array<Nibbles, BUCKETS> nibbles{};
    for (const auto* w : order) {
        std::size_t best = 0;
        double best_cost = 0;
        for (std::size_t b = 0; b < BUCKETS; ++b) {
            Nibbles with = nibbles[b];
            with.add(w->first);
            // What joining this bucket adds to the share of positions looked at. For one-byte
            // windows, 'r' alone in an empty bucket costs about 0.026. Joining 'a' raises that
            // bucket from 0.026 to 0.063 because 'b' and 'q' slip in too, a cost of 0.037, so the
            // empty bucket wins.
            const double cost = with.looks(f.width_) - nibbles[b].looks(f.width_);
            // Bucket 0 sets the first cost to beat, and on a tie the lower-numbered bucket stays.
            if (b == 0 || cost < best_cost) {
                best = b;
                best_cost = cost;
            }
        }
        nibbles[best].add(w->first);
        // A bucket is one bit of a byte, so a table entry holds the set of buckets that accept
        // that half, and one AND tests all of them together.
        const auto bit = static_cast<std::uint8_t>(1u << best);
        for (std::size_t j = 0; j < f.width_; ++j) {
            const auto c = static_cast<unsigned char>(w->first[j]);
            // With 'f' (0x66) as the first byte of a window in bucket 2, the value 4 is set in
            // both low_[0][6] and high_[0][6].
            f.low_[j][c & 15u] |= bit;
            f.high_[j][c >> 4] |= bit;
        }
        // Taken by copy, since the map's members are const here and the head is filled in only for
        // the copy that goes into the bucket.
        for (Member m : w->second) {
            const std::string& text = f.texts_[m.pattern];
            const std::size_t head = std::min<std::size_t>(text.size(), 8);
            // The first eight bytes of the pattern, or all of a shorter one, are kept as a word
            // that check can compare in one step. Word and mask are both filled in memory order,
            // so the byte order of the machine does not matter. For "unsafe" the mask covers six
            // bytes and the two after it are ignored.
            std::memcpy(&m.head, text.data(), head);
            std::memset(&m.head_mask, 0xff, head);
            f.members_[best].push_back(m);
            // Collects the patterns whose finding makes this bucket useless; check compares it
            // with the patterns found so far.
            f.bucket_patterns_[best] |= PatternMask{1} << m.pattern;
        }
        f.buckets_ |= bit;
    }
    // A position that several buckets let through is counted once for each, so the sum leans high.
    for (const auto& n : nibbles) f.expected_looks_ += n.looks(f.width_);
    // A lone pattern "x" has a share of 2^(-58/8), about 0.007, which is below 1/64 and is kept. A
    // lone "e" has 2^(-35/8), about 0.048, and is declined.
    if (use == Use::when_faster && f.expected_looks_ > WORTH_IT) return std::nullopt;
    return f;
}

// Confirms or rejects the candidates at one window position. `at` is where the window starts, not
// the pattern, and has to lie inside the text. Adds what it confirms to found and takes finished
// buckets out of live.
void Prefilter::check(const unsigned char* p, std::size_t n, std::size_t at, unsigned buckets, PatternMask& found,
                      unsigned& live) const {
    for (; buckets != 0; buckets &= buckets - 1) {
        const auto b = static_cast<std::size_t>(std::countr_zero(buckets));
        for (const Member& m : members_[b]) {
            const PatternMask bit = PatternMask{1} << m.pattern;
            // A pattern already found needs no second look. A window nearer the start of the text
            // than its offset in the pattern would put the pattern's start before the text, and
            // the subtraction below would wrap around.
            if ((found & bit) != 0 || at < m.offset) continue;
            const std::string& text = texts_[m.pattern];
            // With the window at offset 2 in the pattern and seen at position 12 of the text, the
            // pattern has to start at 10.
            const std::size_t start = at - m.offset;
            // Written as a subtraction from n, which cannot wrap because start is at most at. Past
            // this line the whole pattern fits, which every comparison below relies on.
            if (text.size() > n - start) continue;
            // The word load reads eight bytes even for a shorter pattern, so it needs that many
            // left in the text. Closer to the end the plain comparison takes over.
            if (n - start >= 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, p + start, 8);
                // The XOR leaves ones where text and pattern differ, and the mask drops the bytes
                // past the end of a short pattern.
                if (((word ^ m.head) & m.head_mask) != 0) continue;
                if (text.size() <= 8 || std::memcmp(p + start + 8, text.data() + 8, text.size() - 8) == 0) found |= bit;
            } else if (std::memcmp(p + start, text.data(), text.size()) == 0) {
                found |= bit;
            }
        }
        // A bucket goes only when all its patterns are found; until then its windows still have to
        // be looked for.
        if ((found & bucket_patterns_[b]) == bucket_patterns_[b]) live &= ~(1u << b);
    }
}

// The search without vectors, one position at a time, with the same tables and the same check. It
// stops as soon as no bucket is live, and a text shorter than the window gives no positions at
// all. It does not track bytes above 0x7F, so find reads the whole text for that.
void Prefilter::run_plain(const unsigned char* p, std::size_t n, PatternMask& found, unsigned& live) const {
    for (std::size_t at = 0; at + width_ <= n; ++at) {
        // Starts from live rather than from all buckets, so finished ones cause no more calls to
        // check.
        unsigned buckets = live;
        for (std::size_t j = 0; j < width_; ++j)
            buckets &= static_cast<unsigned>(low_[j][p[at + j] & 15u] & high_[j][p[at + j] >> 4]);
        if (buckets != 0) [[unlikely]] {
            check(p, n, at, buckets, found, live);
            if (live == 0) return;
        }
    }
}

#if defined(__x86_64__)
// The vector search, with the window width fixed at compile time so that the loops over it can
// unroll. Returns how far from the start every byte has been seen, and sets high if one of those
// was above 0x7F. That point may lie short of n, and find has to inspect the rest.
template <std::size_t Width>
__attribute__((target("avx2"))) std::size_t Prefilter::run_avx2(const unsigned char* p, std::size_t n,
                                                                PatternMask& found, unsigned& live, bool& high) const {
    const __m256i halves = _mm256_set1_epi8(0x0f);
    __m256i low[Width];
    __m256i upper[Width];
    for (std::size_t j = 0; j < Width; ++j) {
        // The byte shuffle looks up within each 16-byte half of the register on its own, so the
        // 16-entry table is copied into both. The load is an aligned one, so each row of low_ and
        // high_ has to sit on a 16-byte boundary.
        low[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(low_[j].data())));
        upper[j] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(high_[j].data())));
    }
    // Dropping a bucket from the first table drops it from the answer.
    __m256i low0 = _mm256_and_si256(low[0], _mm256_set1_epi8(static_cast<char>(live)));
    __m256i seen = _mm256_setzero_si256();
    // The buckets whose windows may start at each of the 32 positions from `q`.
    const auto buckets_at = [&](const unsigned char* q) __attribute__((target("avx2"))) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
        // Only the 32 bytes at q are noted, not the up to two beyond them that the later loads
        // touch, so what stop reports matches what was gathered.
        seen = _mm256_or_si256(seen, v);
        // The shuffle gives zero for an index with its top bit set, so the low half is masked
        // first, or text bytes from 0x80 up would match nothing. There is no shift on single bytes
        // either: the 16-bit shift drags in bits from the neighbouring byte, and the mask clears
        // them.
        __m256i r = _mm256_and_si256(_mm256_shuffle_epi8(low0, _mm256_and_si256(v, halves)),
                                     _mm256_shuffle_epi8(upper[0], _mm256_and_si256(_mm256_srli_epi16(v, 4), halves)));
        for (std::size_t j = 1; j < Width; ++j) {
            // Loading from q + j lines up byte j of each window with the window's start. A call
            // therefore reads 32 + Width - 1 bytes from q, and the loop bounds below have to allow
            // for it.
            v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j));
            r = _mm256_and_si256(r, _mm256_shuffle_epi8(low[j], _mm256_and_si256(v, halves)));
            r = _mm256_and_si256(r, _mm256_shuffle_epi8(upper[j], _mm256_and_si256(_mm256_srli_epi16(v, 4), halves)));
        }
        return r;
    };
    // Checks the places of the block at `at` that `valid` keeps; false once every pattern is found.
    const auto check_block = [&](std::size_t at, __m256i r, std::uint32_t valid) __attribute__((target("avx2"))) {
        alignas(32) std::uint8_t buckets[32];
        _mm256_store_si256(reinterpret_cast<__m256i*>(buckets), r);
        // The comparison marks positions with no bucket, so its inverse marks the candidates, one
        // bit for each position.
        auto places =
            valid & ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(r, _mm256_setzero_si256())));
        for (; places != 0; places &= places - 1) {
            const auto k = static_cast<std::size_t>(std::countr_zero(places));
            // live is read again for each place, because an earlier place in the same block may
            // have finished a bucket that the stored answer still names.
            check(p, n, at + k, buckets[k] & live, found, live);
        }
        // Only the first table needs narrowing, since one zero in the chain of ANDs is enough. It
        // is rebuilt from low[0] with the current live, so blocks read from now on leave out the
        // finished buckets.
        low0 = _mm256_and_si256(low[0], _mm256_set1_epi8(static_cast<char>(live)));
        return live != 0;
    };
    constexpr std::uint32_t ALL = ~std::uint32_t{0};
    std::size_t at = 0;
    // Every way out goes through here, so that high is set from the gathered bytes. The limit to n
    // matters for the tail, where a whole block is counted though the text ends inside it.
    const auto stop = [&](std::size_t seen_to) __attribute__((target("avx2"))) {
        high = high || _mm256_movemask_epi8(seen) != 0;
        return std::min(seen_to, n);
    };
    // Two blocks a round, so that the lookups of one overlap those of the other.
    for (; at + 64 + Width - 1 <= n; at += 64) {
        const __m256i r0 = buckets_at(p + at);
        const __m256i r1 = buckets_at(p + at + 32);
        // One test for both blocks, so a stretch of text without candidates costs a single branch
        // for 64 positions.
        if (!_mm256_testz_si256(_mm256_or_si256(r0, r1), _mm256_or_si256(r0, r1))) [[unlikely]] {
            // Both blocks were loaded before either is checked, so stopping in the first may
            // already report 64 bytes as seen.
            if (!_mm256_testz_si256(r0, r0) && !check_block(at, r0, ALL)) return stop(at + 64);
            // A bucket dropped in the first block may still be in the second's answer: check_block masks it.
            if (!_mm256_testz_si256(r1, r1) && !check_block(at + 32, r1, ALL)) return stop(at + 64);
        }
    }
    // At most one more whole block fits after the loop, and taking it leaves less than 32 + Width
    // - 1 bytes for the tail.
    if (at + 32 + Width - 1 <= n) {
        const __m256i r = buckets_at(p + at);
        if (!_mm256_testz_si256(r, r) && !check_block(at, r, ALL)) return stop(at + 32);
        at += 32;
    }
    // The last window starts, fewer than 32, from a copy with room for whole loads.
    if (n - at >= Width) {
        alignas(32) unsigned char tail[64] = {};
        std::memcpy(tail, p + at, n - at);
        const __m256i r = buckets_at(tail);
        // At most 31 starts, so the shift below stays within 32 bits. With 10 bytes left and Width
        // 3 there are 8 starts and the mask is 0xFF. The mask keeps out windows that reach into
        // the zero padding, and check reads the real text, not the copy.
        const std::size_t starts = n - at - Width + 1;
        if (!_mm256_testz_si256(r, r)) check_block(at, r, (std::uint32_t{1} << starts) - 1);
        return stop(at + 32);
    }
    return stop(at);
}
#endif

namespace {

// Whether any byte of p[0, n) is above 0x7F, eight at a time.
bool any_high(const unsigned char* p, std::size_t n) {
    // Bytes are only ORed together, so the top bit of each lane tells whether some byte had it.
    // The leftover bytes go into the lowest lane, which the same mask covers.
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, 8);
        seen |= word;
    }
    for (; i < n; ++i) seen |= p[i];
    return (seen & 0x8080808080808080u) != 0;
}

}  // namespace

// Returns the patterns found and sets ascii to whether the whole text is below 0x80, even when the
// search stopped early. All that changes during a search lives in locals, and the tables are only
// read.
PatternMask Prefilter::find(std::string_view text, bool& ascii) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    PatternMask found = 0;
    unsigned live = buckets_;
    bool high = false;
    // How far the vector loop has seen every byte: the rest is looked at below.
    std::size_t seen = 0;
#if defined(__x86_64__)
    if (vectors_) {
        switch (width_) {
            case 1: seen = run_avx2<1>(p, n, found, live, high); break;
            case 2: seen = run_avx2<2>(p, n, found, live, high); break;
            // Takes every width other than 1 and 2 as 3, so a larger MAX_WINDOW would need a case
            // of its own here as well as room in Nibbles.
            default: seen = run_avx2<3>(p, n, found, live, high); break;
        }
    } else {
        run_plain(p, n, found, live);
    }
#else
    run_plain(p, n, found, live);
#endif
    // Looks only at what the vector loop did not reach, and not at all once a high byte is known.
    // After run_plain, seen is still 0 and the whole text is read.
    ascii = !high && !any_high(p + seen, n - seen);
    return found;
}

}  // namespace tamsel::scan
