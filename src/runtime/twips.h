#pragma once

// Layouts are designed in twips, 1/1440 inch: 15 of them make one pixel at
// 96 dots per inch. A length that is not a whole number of pixels rounds to
// the nearest one.
namespace runtime {

constexpr int px(int twips)
{
    return twips >= 0 ? (2 * twips + 15) / 30 : -((-2 * twips + 15) / 30);
}

static_assert(px(15) == 1 && px(22) == 1 && px(23) == 2 && px(7) == 0 && px(8) == 1 && px(-8) == -1);

} // namespace runtime
