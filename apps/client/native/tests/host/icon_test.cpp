// The embedded application icon: every size there, drawn with transparency
// around the rounded square.
#include "host/icon.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

TEST(AppIcon, CarriesEverySizeFromTheResources) {
    const QIcon icon = host::app_icon();
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.availableSizes(), (QList<QSize>{{32, 32}, {128, 128}, {256, 256}}));
    for (int side : {32, 128, 256}) {
        const QImage image = icon.pixmap(QSize(side, side)).toImage();
        ASSERT_EQ(image.size(), QSize(side, side)) << side;
        EXPECT_TRUE(image.hasAlphaChannel()) << side;
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the corner is transparent at " << side;
        EXPECT_EQ(qAlpha(image.pixel(side / 2, side / 2)), 255) << "the middle is opaque at " << side;
    }
}

}  // namespace
