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

// One trace. Points are kept and drawn in the order they were added, so X may go back: a new
// block starting again at X = 0 is drawn over the last one.
// The points live in a ring of fixed storage (allocated when its size is set), so adding a
// point neither allocates nor moves the others; the curve is handed the kept points, oldest
// first, only when it is drawn.
class TiPlotChannel {
 public:
  explicit TiPlotChannel(TiPlot* plot);
  // Appends one point (dropping the oldest when the ring buffer is full) and returns its index.
  // The chart repaints its trace once, queued, however many points arrive before the event
  // loop turns.
  int AddXY(double x, double y);
  // The number of latest points kept; 0 keeps every point.
  void SetRingBufferSize(int size);
  int RingBufferSize() const { return ringBufferSize_; }
  void SetColor(const QColor& color);
  QColor Color() const;
  int Count() const { return static_cast<int>(count_); }
  // The i-th kept point, oldest first.
  double X(int index) const { return At(index).x; }
  double Y(int index) const { return At(index).y; }

  // Copies the kept points into the curve, oldest first, if they changed since the last copy.
  // Allocates only when the number of kept points changed.
  void UpdateCurve();
  // Whether points were added since the last call and the kept points now differ, bit for
  // bit, from those at the last call that returned true (a new block equal to the one it
  // pushes out changes nothing on the screen).
  bool TakeChange();

 public:
  struct Point {
    double x;
    double y;
  };
  // The kept points, oldest first, valid until the next change of the channel.
  const std::vector<Point>& PointsInOrder();

 private:
  const Point& At(int index) const;
  // Copies the kept points, oldest first, into `points` (which keeps its capacity).
  void CopyPoints(std::vector<Point>* points) const;

  TiPlot* plot_;
  QCPCurve* curve_;  // owned by the chart
  QCPCurveDataContainer* data_;  // the curve's points, held by the curve for its life
  int ringBufferSize_ = 0;
  std::vector<Point> points_;  // the ring: capacity ringBufferSize_ once that is set
  size_t oldest_ = 0;          // where the oldest point is, once the ring is full
  size_t count_ = 0;
  bool curveStale_ = false;    // points changed since UpdateCurve last copied them
  bool added_ = false;         // points added since TakeChange last looked
  std::vector<Point> shown_;   // the points as TakeChange last reported them, oldest first
  bool shownIsRing_ = false;   // shown_ holds the ring's points as they are now
  std::vector<Point> inOrder_;  // the ring's points oldest first, when shown_ does not hold them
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
  void SetTrackingEnabled(bool enabled);
  bool TrackingEnabled() const { return tracking_; }
  void SetVisible(bool visible);
  bool Visible() const;

  // Moves the range to include `value` when tracking is on.
  void Follow(double value);

 private:
  TiPlot* plot_;
  QCPAxis* axis_;  // owned by the chart
  bool tracking_ = true;
};

enum TiPlotAnnotationStyle { ipasText };
enum TiAlignmentHorizontal { iahLeft, iahCenter, iahRight };

// A text placed by percentages of the plot area: X from its left edge, Y from its bottom edge.
// Drawn in the chart's annotation font, without a box.
class TiPlotAnnotation {
 public:
  TiPlotAnnotation(TiPlot* plot, QCPItemText* item);
  void SetStyle(TiPlotAnnotationStyle style) { style_ = style; }
  TiPlotAnnotationStyle Style() const { return style_; }
  // Kept for the lines of other styles; a text draws none.
  void SetPenColor(const QColor& color) { penColor_ = color; }
  QColor PenColor() const { return penColor_; }
  void SetTextHorzAlignment(TiAlignmentHorizontal alignment);
  TiAlignmentHorizontal TextHorzAlignment() const { return alignment_; }
  void SetX(double percent);
  double X() const { return x_; }
  void SetY(double percent);
  double Y() const { return y_; }
  void SetText(const QString& text);
  QString Text() const;

 private:
  void Place();

  TiPlot* plot_;
  QCPItemText* item_;  // owned by the chart
  TiPlotAnnotationStyle style_ = ipasText;
  QColor penColor_ = Qt::white;
  TiAlignmentHorizontal alignment_ = iahLeft;
  double x_ = 0;
  double y_ = 0;
};

enum TiPlotLimitStyle { iplsLineY };

// A horizontal line across the plot area at Y = Line1Position. Every change of its position,
// by the program or by the user's drag, raises the chart's OnLimitLine1PositionChange.
class TiPlotLimit {
 public:
  TiPlotLimit(TiPlot* plot, int index, QCPItemStraightLine* line);
  void SetLine1Position(double position);
  double Line1Position() const { return position_; }
  void SetStyle(TiPlotLimitStyle style) { style_ = style; }
  TiPlotLimitStyle Style() const { return style_; }
  void SetColor(const QColor& color);
  QColor Color() const;
  void SetUserCanMove(bool canMove) { userCanMove_ = canMove; }
  bool UserCanMove() const { return userCanMove_; }

 private:
  TiPlot* plot_;
  int index_;
  QCPItemStraightLine* line_;  // owned by the chart
  double position_ = 50;
  TiPlotLimitStyle style_ = iplsLineY;
  bool userCanMove_ = false;
};

// The chart's toolbar is never drawn; its Select button is what lets the user drag limit lines.
class TiPlotToolBar {
 public:
  explicit TiPlotToolBar(TiPlot* plot) : plot_(plot) {}
  // Acts as a click on the Select button: toggles Select mode.
  void DoButtonClickSelect();
  void SetVisible(bool visible) { visible_ = visible; }
  bool Visible() const { return visible_; }

 private:
  TiPlot* plot_;
  bool visible_ = false;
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

  // Repaint once, on the next turn of the event loop: for a change of the axes, the limit
  // lines or the annotations.
  void RequestReplot();
  // For new points: repaint once, on the next turn of the event loop, unless the trace then
  // holds the very points it showed before.
  void RequestTraceReplot();

 signals:
  void OnLimitLine1PositionChange(int Index, double OldValue, double NewValue);

 protected:
  // Draws every layer straight onto the chart, without QCustomPlot's layer buffers: a frame
  // then costs one pass over the chart's pixels instead of a clear and a blend per buffer.
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // The limit that a press at `pos` grabs (Select mode, movable, line within a few pixels), or -1.
  int LimitAt(const QPointF& pos) const;
  // Lets axes that track follow the latest point before a repaint; true when one moved.
  bool FollowData();
  void QueueReplot();
  // The queued repaint: repaints when what the chart shows has changed.
  void ReplotIfChanged();

  std::vector<std::unique_ptr<TiPlotChannel>> channels_;
  std::vector<std::unique_ptr<TiPlotAxis>> xAxes_;
  std::vector<std::unique_ptr<TiPlotAxis>> yAxes_;
  std::vector<std::unique_ptr<TiPlotToolBar>> toolBars_;
  std::vector<std::unique_ptr<TiPlotAnnotation>> annotations_;
  std::vector<std::unique_ptr<TiPlotLimit>> limits_;
  bool selectMode_ = false;
  bool replotQueued_ = false;
  bool fullReplotQueued_ = false;  // with replotQueued_: more than the trace changed
  int dragLimit_ = -1;         // the limit being dragged, or -1
  double dragOffsetPx_ = 0;    // pointer row less the line's row when the drag began
};
