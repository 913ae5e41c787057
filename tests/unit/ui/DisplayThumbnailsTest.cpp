/*
 * Checks the alpha of the pictures that DisplayThumbnails::roundedTile makes from plain coloured
 * ones: clear outside the rounded corners and beside a picture of another shape, opaque elsewhere.
 */
#include <QImage>
#include <gtest/gtest.h>

#include "app/ui/DisplayThumbnails.h"

using namespace corvandel;

namespace {

// RGB32 has no transparency of its own, so any clear pixel in a tile was made by roundedTile().
QImage solid(int width, int height)
{
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(QColor(240, 200, 40));
    return picture;
}

int alphaAt(const QImage& image, int x, int y)
{
    return qAlpha(image.pixel(x, y));
}

}  // namespace

// The tile's picture carries its own rounded corners, whatever scene graph draws it.
TEST(DisplayThumbnails, TilesAreCutToTheBoxsRoundedCorners)
{
    const QImage tile = DisplayThumbnails::roundedTile(solid(320, 200));
    ASSERT_EQ(tile.size(), QSize(DisplayThumbnails::tileWidth, DisplayThumbnails::tileHeight));
    const int right = tile.width() - 1;
    const int bottom = tile.height() - 1;
    for (const QPoint corner :
        {QPoint(1, 1), QPoint(right - 1, 1), QPoint(1, bottom - 1), QPoint(right - 1, bottom - 1)})
        EXPECT_EQ(alphaAt(tile, corner.x(), corner.y()), 0) << corner.x() << "," << corner.y();
    for (const QPoint edge : {QPoint(0, 100), QPoint(right, 100), QPoint(160, 0), QPoint(160, bottom), QPoint(12, 12)})
        EXPECT_EQ(alphaAt(tile, edge.x(), edge.y()), 255) << edge.x() << "," << edge.y();
    // Antialiased: part-covered pixels along the curve.
    int partial = 0;
    // Counts the pixels in the top-left corner that are neither clear nor opaque; a hard-edged cut
    // would give 0.
    for (int x = 0; x < 12; ++x)
        for (int y = 0; y < 12; ++y)
            partial += alphaAt(tile, x, y) > 0 && alphaAt(tile, x, y) < 255;
    EXPECT_GT(partial, 4);
}

TEST(DisplayThumbnails, AWidePictureIsFittedWholeBetweenClearBands)
{
    // 320 × 180 (a 16:9 display) in the 16:10 box: ten rows clear above and below.
    const QImage tile = DisplayThumbnails::roundedTile(solid(320, 180));
    // The picture fills rows 10 to 189 of 200, so the rows tested lie on either side of both band
    // edges. Column 0 is opaque because the full width is used.
    EXPECT_EQ(alphaAt(tile, 160, 5), 0);
    EXPECT_EQ(alphaAt(tile, 160, 194), 0);
    EXPECT_EQ(alphaAt(tile, 160, 11), 255);
    EXPECT_EQ(alphaAt(tile, 160, 188), 255);
    EXPECT_EQ(alphaAt(tile, 0, 100), 255);
    EXPECT_EQ(QColor(tile.pixel(160, 100)), QColor(240, 200, 40));
}
