// camshow links codec_camshow: its template carries camshow's comment.
#include <gtest/gtest.h>

#include <string_view>

#include "JfifHeader.h"

TEST(CamshowHeader, TemplateCarriesCamshowComment) {
  EXPECT_EQ(
      std::string_view(reinterpret_cast<const char*>(JfifHeaderTemplate.data()) + JfifCommentOffset,
                       JfifCommentLength),
      "Tev's CamShow");
  EXPECT_EQ(JfifHeaderTemplate, MakeJfifHeader(CamshowComment));
}
