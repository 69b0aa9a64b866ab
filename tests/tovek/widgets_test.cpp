/*
 * Checks the layout functions by handing them probes of known size and comparing where each was
 * drawn. A layout is built from widgets, run with an area, and returns its own size. The probes
 * keep the Gtx of each drawing, and expectAt reads position and size from it.
 */
#include "tovek/widgets.h"

#include <gtest/gtest.h>

namespace tovek::ui {
namespace {

// A widget of a fixed wish size that records where and under which constraints it was drawn.
struct Probe {
  explicit Probe(ImVec2 s) : size(s) {}
  ImVec2 size;
  std::vector<Gtx> draws;
  Widget w() {
    return [this](const Gtx& g) {
      // Measuring passes are left out, so expectAt can demand exactly one drawing.
      if (!g.measuring) draws.push_back(g);
      return g.constrain(size);
    };
  }
};

Gtx area(float w, float h, float scale = 1) {
  Gtx g;
  g.max = {w, h};
  g.scale = scale;
  return g;
}

void expectAt(const Probe& p, float x, float y, float w, float h) {
  ASSERT_EQ(p.draws.size(), 1u);
  EXPECT_FLOAT_EQ(p.draws[0].pos.x, x);
  EXPECT_FLOAT_EQ(p.draws[0].pos.y, y);
  // The drawn size follows from the constraints, not from the wish alone.
  ImVec2 s = p.draws[0].constrain(p.size);
  EXPECT_FLOAT_EQ(s.x, w);
  EXPECT_FLOAT_EQ(s.y, h);
}

TEST(Layout, RowGivesTheFreeWidthToFlexedChildrenAndCentresVertically) {
  Probe a{{30, 10}}, b{{5, 20}}, c{{20, 30}};
  ImVec2 s = row({rigid(a.w()), flexed(1, b.w()), rigid(c.w())}, Align::Middle)(area(200, 100));
  EXPECT_FLOAT_EQ(s.x, 200);
  EXPECT_FLOAT_EQ(s.y, 30);
  expectAt(a, 0, 10, 30, 10);
  // Width is what the rigid children leave, 200 - 30 - 20 = 150, although b wishes for 5; y is (30
  // - 20) / 2 = 5.
  expectAt(b, 30, 5, 150, 20);
  expectAt(c, 180, 0, 20, 30);
}

TEST(Layout, ColumnStacksAndAlignsAcrossTheWidestChild) {
  Probe a{{100, 10}}, b{{40, 20}}, fill{{10, 10}};
  ImVec2 s = column({rigid(a.w()), rigid(b.w()), flexed(1, fill.w())}, Align::Middle)(area(300, 200));
  EXPECT_FLOAT_EQ(s.x, 100);
  EXPECT_FLOAT_EQ(s.y, 200);
  expectAt(a, 0, 0, 100, 10);
  expectAt(b, 30, 10, 40, 20);
  // The column is as wide as its widest child, so x is (100 - 10) / 2 = 45; the height left is 200
  // - 10 - 20 = 170.
  expectAt(fill, 45, 30, 10, 170);
}

TEST(Layout, InsetCentreAndWidthLimitsScaleWithTheWindow) {
  Probe p{{50, 20}};
  ImVec2 s = inset(10, 20, 30, 40, p.w())(area(400, 300, 2));
  EXPECT_FLOAT_EQ(s.x, 50 + 120);  // insets in dp, twice as many pixels
  EXPECT_FLOAT_EQ(s.y, 20 + 80);
  // The insets run top, right, bottom, left: at scale 2 the left 40 gives x 80 and the top 10
  // gives y 20.
  expectAt(p, 80, 20, 50, 20);

  Probe q{{100, 40}};
  EXPECT_FLOAT_EQ(center(q.w())(area(400, 300)).x, 400);
  expectAt(q, 150, 130, 100, 40);

  Probe wide{{1000, 10}};
  EXPECT_FLOAT_EQ(maxWidth(360, expandWidth(wide.w()))(area(800, 100, 1)).x, 360);
  EXPECT_FLOAT_EQ(maxWidth(360, expandWidth(wide.w()))(area(300, 100, 1)).x, 300);
}

TEST(Layout, BackgroundCoversExactlyTheContent) {
  Probe bg{{0, 0}}, content{{70, 25}};
  ImVec2 s = background(bg.w(), inset(5, content.w()))(area(300, 300));
  EXPECT_FLOAT_EQ(s.x, 80);
  EXPECT_FLOAT_EQ(s.y, 35);
  expectAt(bg, 0, 0, 80, 35);
  expectAt(content, 5, 5, 70, 25);
}

TEST(Layout, MeasuringDrawsNothing) {
  Probe p{{10, 10}};
  row({rigid(p.w()), rigid(vspace(4))})(area(100, 100).measure());
  EXPECT_TRUE(p.draws.empty());
}

}  // namespace
}  // namespace tovek::ui
