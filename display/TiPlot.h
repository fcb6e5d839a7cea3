// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// A strip chart over QCustomPlot offering just what the program's charts use: one trace kept in
// a ring buffer, fixed or tracking axes, text annotations placed in the plot area, and
// horizontal limit lines that the user can drag in Select mode.
// GUI thread only: every object here belongs to its chart and is touched on the GUI thread.
#include <QColor>
#include <QString>
#include <memory>
#include <qcustomplot.h>
#include <vector>

class TiPlot;

// One trace, kept only in a ring of fixed storage: adding a point neither allocates nor moves the
// others. Points are drawn in the order added, so a new block starting again at X = 0 is drawn
// over the last one. Adding points does not repaint: the feeding routines ask the chart once
// per block (TiPlot::ReplotIfChanged).
class TiPlotChannel {
 public:
  explicit TiPlotChannel(TiPlot* plot);
  // Appends one point (dropping the oldest when the ring buffer is full) and returns its index.
  int AddXY(double x, double y);
  // The number of latest points kept; 0 keeps every point.
  void SetRingBufferSize(int size);
  void SetColor(const QColor& color);
  QColor Color() const { return pen_.color(); }
  int Count() const { return static_cast<int>(count_); }
  // The i-th kept point, oldest first.
  double X(int index) const { return At(index).x; }
  double Y(int index) const { return At(index).y; }

  // Whether the trace looks different since the last call: a block equal to the one it pushes
  // out changes nothing on the screen.
  bool TakeChange();
  // Draws the lines between successive points, block by block: a block ends where X goes back
  // and after its first point past the right edge; a point that is not a number is a gap.
  void Draw(QCPPainter* painter, const QCPAxis& key, const QCPAxis& value);

 private:
  struct Point {
    double x;
    double y;
  };
  const Point& At(int index) const;
  // Whether no line is drawn from the newest point to the oldest when the ring wraps on.
  bool SeamIsBreak() const;

  TiPlot* plot_;
  QPen pen_;
  int ringBufferSize_ = 0;
  std::vector<Point> points_;  // the ring: capacity ringBufferSize_ once that is set
  size_t oldest_ = 0;          // where the oldest point is, once the ring is full
  size_t count_ = 0;
  bool changed_ = true;        // a point differs from the one it replaced since TakeChange
  size_t shownOldest_ = 0;     // oldest_ at the last TakeChange
  bool shownSeamIsBreak_ = true;
  // Reused from one paint to the next: the lines for the painter, and a block in pixels
  // where they are not drawn on whole pixels.
  QVector<QLine> segments_;
  std::vector<QPointF> line_;
};

// An axis's range as a minimum and a span. With tracking on, the range moves (keeping its span)
// to show the latest point at each repaint; with tracking off it stays where it was set.
class TiPlotAxis {
 public:
  TiPlotAxis(TiPlot* plot, QCPAxis* axis);
  void SetMin(double min);
  double Min() const;
  void SetSpan(double span);
  double Span() const;
  void SetTrackingEnabled(bool enabled) { tracking_ = enabled; }
  void SetVisible(bool visible);

  // Moves the range to include `value` when tracking is on.
  void Follow(double value);

 private:
  TiPlot* plot_;
  QCPAxis* axis_;  // owned by the chart
  bool tracking_ = true;
};

// Kept so that the charts' set-up reads as a list of each chart's properties; they change
// nothing on screen: an annotation's Style (text is the only one) and PenColor (a text draws no
// lines), and a limit's Style (a horizontal line is the only one).
enum TiPlotAnnotationStyle { ipasText };
enum TiPlotLimitStyle { iplsLineY };
enum TiAlignmentHorizontal { iahLeft, iahCenter, iahRight };

// A text placed by percentages of the plot area: X from its left edge, Y from its bottom edge.
// Drawn in the chart's annotation font, without a box.
class TiPlotAnnotation {
 public:
  TiPlotAnnotation(TiPlot* plot, QCPItemText* item);
  void SetStyle(TiPlotAnnotationStyle) {}
  void SetPenColor(const QColor&) {}
  void SetTextHorzAlignment(TiAlignmentHorizontal alignment);
  void SetX(double percent);
  void SetY(double percent);
  void SetText(const QString& text);
  QString Text() const;

 private:
  void Place();

  TiPlot* plot_;
  QCPItemText* item_;  // owned by the chart
  TiAlignmentHorizontal alignment_ = iahLeft;
  double x_ = 0;
  double y_ = 0;
};

// A horizontal line across the plot area at Y = Line1Position. Every change of its position,
// by the program or by the user's drag, raises the chart's OnLimitLine1PositionChange.
class TiPlotLimit {
 public:
  TiPlotLimit(TiPlot* plot, int index, QCPItemStraightLine* line);
  void SetLine1Position(double position);
  double Line1Position() const { return position_; }
  void SetStyle(TiPlotLimitStyle) {}
  void SetColor(const QColor& color);
  void SetUserCanMove(bool canMove) { userCanMove_ = canMove; }
  bool UserCanMove() const { return userCanMove_; }

 private:
  TiPlot* plot_;
  int index_;
  QCPItemStraightLine* line_;  // owned by the chart
  double position_ = 50;
  bool userCanMove_ = false;
};

// The chart's toolbar is never drawn; its Select button is what lets the user drag limit lines.
class TiPlotToolBar {
 public:
  explicit TiPlotToolBar(TiPlot* plot) : plot_(plot) {}
  // Acts as a click on the Select button: toggles Select mode.
  void DoButtonClickSelect();

 private:
  TiPlot* plot_;
};

class TiPlot : public QCustomPlot {
  Q_OBJECT
 public:
  // Starts black, with no title, legend, grid, cursor, toolbar or visible axes; both axes span
  // 0 to 100 and track the data.
  explicit TiPlot(QWidget* parent = nullptr);
  ~TiPlot() override;

  // Index 0 is the only channel, axis and toolbar; annotations and limits are numbered in the
  // order added. Any other index throws std::out_of_range.
  TiPlotChannel* Channel(int index) { return channels_.at(index).get(); }
  TiPlotAxis* XAxis(int index) { return xAxes_.at(index).get(); }
  TiPlotAxis* YAxis(int index) { return yAxes_.at(index).get(); }
  TiPlotToolBar* ToolBar(int index) { return toolBars_.at(index).get(); }
  int AddAnnotation();
  TiPlotAnnotation* Annotation(int index) { return annotations_.at(index).get(); }
  int AddLimit();
  TiPlotLimit* Limit(int index) { return limits_.at(index).get(); }

  bool SelectMode() const { return selectMode_; }
  void SetSelectMode(bool on) { selectMode_ = on; }

  // For a change of the axes, the limit lines or the annotations.
  void RequestReplot() { update(); }
  // After new points: lets tracking axes follow the latest point, and repaints if that or the
  // trace changed what is shown.
  void ReplotIfChanged();

 signals:
  void OnLimitLine1PositionChange(int Index, double OldValue, double NewValue);

 protected:
  // Straight onto the chart, without QCustomPlot's layer buffers: one pass over the pixels
  // instead of a clear and a blend per buffer.
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // The limit that a press at `pos` grabs (Select mode, movable, line within a few pixels), or -1.
  int LimitAt(const QPointF& pos) const;
  // Lets axes that track follow the latest point before a repaint; true when one moved.
  bool FollowData();

  std::vector<std::unique_ptr<TiPlotChannel>> channels_;
  std::vector<std::unique_ptr<TiPlotAxis>> xAxes_;
  std::vector<std::unique_ptr<TiPlotAxis>> yAxes_;
  std::vector<std::unique_ptr<TiPlotToolBar>> toolBars_;
  std::vector<std::unique_ptr<TiPlotAnnotation>> annotations_;
  std::vector<std::unique_ptr<TiPlotLimit>> limits_;
  bool selectMode_ = false;
  int dragLimit_ = -1;         // the limit being dragged, or -1
  double dragOffsetPx_ = 0;    // pointer row less the line's row when the drag began
};
