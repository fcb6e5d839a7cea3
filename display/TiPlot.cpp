#include "TiPlot.h"

#include <QFont>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPointer>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "TraceLines.h"
#include "TraceRaster.h"

namespace {

// Gap between an annotation's X and the near end of its text.
constexpr int kTextMarginPx = 4;
// How far from a limit line, in pixels, a press still grabs it.
constexpr double kGrabDistancePx = 4;
// The whole chart, plot area included.
const QColor kBackground = Qt::black;
// Room around the plot area; neighbouring charts overlap by this much.
constexpr int kOuterMarginPx = 5;

QFont AnnotationFont() {
  QFont font("Tahoma");
  font.setPixelSize(11);
  return font;
}

// A trace drawn in insertion order whose line breaks where X goes back: each block starts again
// at the left, drawn over the last, without a retrace line from the end of the one before.
// The curve takes its points from the channel's ring when it draws, so the ring is the one place
// points are kept and adding one costs no work of the curve's.
class BlockCurve : public QCPCurve {
 public:
  BlockCurve(TiPlotChannel* channel, QCPAxis* keyAxis, QCPAxis* valueAxis)
      : QCPCurve(keyAxis, valueAxis), channel_(channel) {}

 protected:
  void draw(QCPPainter* painter) override {
    if (DrawFromRing(painter)) return;
    channel_->UpdateCurve();
    QCPCurve::draw(painter);
  }

  void drawCurveLine(QCPPainter* painter, const QVector<QPointF>& lines) const override {
    if (ForScreen(painter)) {
      DrawScreenLines(painter, lines.constData(), lines.size());
    } else {
      DrawBlocks(painter, lines);
    }
  }

 private:
  // Whether the painter, set up with the curve's pen, draws aliased solid lines on a screen
  // (or an image), where the segments go out as drawn here; other output (export, vector
  // devices, antialiasing, dashes) takes the curve's own line drawing.
  static bool ForScreen(const QCPPainter* painter) {
    return !painter->modes().testFlag(QCPPainter::pmVectorized) &&
           !painter->modes().testFlag(QCPPainter::pmNoCaching) && !painter->antialiasing() &&
           painter->pen().style() == Qt::SolidLine;
  }

  // Each block by the curve's own line drawing (for output other than the screen).
  void DrawBlocks(QCPPainter* painter, const QVector<QPointF>& lines) const {
    qsizetype start = 0;
    for (qsizetype i = 1; i <= lines.size(); ++i) {
      if (i == lines.size() || lines[i].x() < lines[i - 1].x()) {
        if (i - start >= 2) QCPCurve::drawCurveLine(painter, lines.mid(start, i - start));
        start = i;
      }
    }
  }

  // The lines from each point to the next, except where X goes back or a point is not a
  // number, rounded to whole pixels as an aliased QCPPainter draws them: written straight into
  // the window's pixels where the painter would set the very same ones, else handed to the
  // painter in one call. A 1-px pen is drawn cosmetic, as the curve itself would draw it.
  void DrawScreenLines(QCPPainter* painter, const QPointF* points, qsizetype count) const {
    if (qFuzzyCompare(painter->pen().widthF(), 1.0)) {
      QPen pen = painter->pen();
      pen.setWidth(0);
      painter->setPen(pen);
    }
    segments_.clear();  // keeps its capacity
    std::optional<TraceRaster> raster = TraceRaster::For(painter);
    QPoint a;
    for (qsizetype i = 0; i < count; ++i) {
      const QPoint b = points[i].toPoint();  // each point rounded once
      if (i > 0 && !(points[i].x() < points[i - 1].x()) && !std::isnan(points[i - 1].x()) &&
          !std::isnan(points[i - 1].y()) && !std::isnan(points[i].x()) &&
          !std::isnan(points[i].y())) {
        const QLine segment(a, b);
        if (raster && raster->Fits(segment)) {
          raster->Draw(segment);
        } else {
          segments_.append(segment);  // for the painter, which clips off the image its own way
        }
      }
      a = b;
    }
    if (!segments_.isEmpty()) painter->drawLines(segments_.constData(), int(segments_.size()));
  }

  // Draws the trace straight from the channel's ring, without filling the curve's container,
  // when it goes to the screen and is one TraceLines takes (what the charts show); anything
  // else is left to QCPCurve::draw.
  bool DrawFromRing(QCPPainter* painter) {
    if (lineStyle() != lsLine || !scatterStyle().isNone() || brush().style() != Qt::NoBrush ||
        !selection().isEmpty() || keyAxis() == nullptr || valueAxis() == nullptr) {
      return false;
    }
    painter->setPen(pen());  // as QCPCurve::draw sets the painter up for its lines
    painter->setBrush(Qt::NoBrush);
    if (!ForScreen(painter)) return false;
    const std::vector<TiPlotChannel::Point>& points = channel_->PointsInOrder();
    const auto room = static_cast<size_t>(TraceLinesRoom(static_cast<qsizetype>(points.size())));
    if (lines_.size() < room) lines_.resize(room);  // grows once, to the ring's size
    const qsizetype count = TraceLines(*keyAxis(), *valueAxis(), pen().widthF(), points.data(),
                                       static_cast<int>(points.size()), lines_.data());
    if (count < 0) return false;
    DrawScreenLines(painter, lines_.data(), count);
    return true;
  }

  TiPlotChannel* channel_;
  std::vector<QPointF> lines_;         // reused from one repaint to the next
  mutable QVector<QLine> segments_;    // for the painter; reused from one repaint to the next
};

}  // namespace

// ---- TiPlotChannel ----

TiPlotChannel::TiPlotChannel(TiPlot* plot)
    : plot_(plot),
      curve_(new BlockCurve(this, plot->xAxis, plot->yAxis)),
      data_(curve_->data().data()) {
  // Thin, aliased lines keep a repaint of a few thousand points cheap.
  curve_->setAntialiased(false);
  curve_->setAntialiasedFill(false);
  curve_->setSelectable(QCP::stNone);
  curve_->setLineStyle(QCPCurve::lsLine);
  // The curve's points are rewritten in place (see UpdateCurve); nothing is ever removed.
  data_->setAutoSqueeze(false);
  SetColor(Qt::red);
}

int TiPlotChannel::AddXY(double x, double y) {
  if (ringBufferSize_ > 0 && count_ == static_cast<size_t>(ringBufferSize_)) {
    points_[oldest_] = {x, y};
    oldest_ = oldest_ + 1 == count_ ? 0 : oldest_ + 1;
  } else {
    points_.push_back({x, y});  // within the reserved ring, or an unbounded trace
    ++count_;
  }
  curveStale_ = true;
  added_ = true;
  shownIsRing_ = false;
  plot_->RequestTraceReplot();
  return Count() - 1;
}

bool TiPlotChannel::TakeChange() {
  if (!added_) return false;
  added_ = false;
  // The ring holds the points oldest first from oldest_ to its end, then from its start.
  const size_t head = count_ - oldest_;
  const bool same = shown_.size() == count_ &&
                    std::memcmp(shown_.data(), points_.data() + oldest_, head * sizeof(Point)) == 0 &&
                    std::memcmp(shown_.data() + head, points_.data(), oldest_ * sizeof(Point)) == 0;
  shownIsRing_ = true;
  if (same) return false;
  CopyPoints(&shown_);  // allocates only when the number of points changes
  return true;
}

const std::vector<TiPlotChannel::Point>& TiPlotChannel::PointsInOrder() {
  if (shownIsRing_) return shown_;  // TakeChange has just put them in order
  CopyPoints(&inOrder_);
  return inOrder_;
}

void TiPlotChannel::CopyPoints(std::vector<Point>* points) const {
  // The ring holds the points oldest first from oldest_ to its end, then from its start.
  points->resize(count_);
  std::copy(points_.begin() + static_cast<std::ptrdiff_t>(oldest_),
            points_.begin() + static_cast<std::ptrdiff_t>(count_), points->begin());
  std::copy(points_.begin(), points_.begin() + static_cast<std::ptrdiff_t>(oldest_),
            points->begin() + static_cast<std::ptrdiff_t>(count_ - oldest_));
}

const TiPlotChannel::Point& TiPlotChannel::At(int index) const {
  const size_t i = oldest_ + static_cast<size_t>(index);
  return points_[i < count_ ? i : i - count_];
}

void TiPlotChannel::SetRingBufferSize(int size) {
  ringBufferSize_ = std::max(size, 0);
  // The latest points that fit, oldest first, in storage of the new size.
  const size_t keep = ringBufferSize_ > 0 ? std::min(count_, static_cast<size_t>(ringBufferSize_))
                                          : count_;
  std::vector<Point> points;
  points.reserve(std::max(keep, static_cast<size_t>(ringBufferSize_)));
  for (size_t i = count_ - keep; i < count_; ++i) points.push_back(At(static_cast<int>(i)));
  points_ = std::move(points);
  oldest_ = 0;
  count_ = keep;
  curveStale_ = true;
  shownIsRing_ = false;
  plot_->RequestReplot();
}

void TiPlotChannel::UpdateCurve() {
  if (!curveStale_) return;
  curveStale_ = false;
  // The curve orders points by its parameter t: the index keeps them in the order added.
  if (data_->size() != Count()) {
    QVector<QCPCurveData> points(Count());
    for (int i = 0; i < Count(); ++i) points[i] = QCPCurveData(i, X(i), Y(i));
    data_->set(points, true);
    return;
  }
  auto it = data_->begin();
  for (int i = 0; i < Count(); ++i, ++it) {
    it->key = X(i);
    it->value = Y(i);
  }
}

void TiPlotChannel::SetColor(const QColor& color) {
  curve_->setPen(QPen(color, 1));
  plot_->RequestReplot();
}

QColor TiPlotChannel::Color() const { return curve_->pen().color(); }

// ---- TiPlotAxis ----

TiPlotAxis::TiPlotAxis(TiPlot* plot, QCPAxis* axis) : plot_(plot), axis_(axis) {
  axis_->setBasePen(QPen(Qt::white));
  axis_->setTickPen(QPen(Qt::white));
  axis_->setSubTickPen(QPen(Qt::white));
  axis_->setTickLabelColor(Qt::white);
  axis_->grid()->setVisible(false);
  axis_->grid()->setSubGridVisible(false);
  axis_->setRange(0, 100);
  SetVisible(false);
}

void TiPlotAxis::SetMin(double min) {
  axis_->setRange(min, min + Span());
  plot_->RequestReplot();
}

double TiPlotAxis::Min() const { return axis_->range().lower; }

void TiPlotAxis::SetSpan(double span) {
  axis_->setRange(Min(), Min() + span);
  plot_->RequestReplot();
}

double TiPlotAxis::Span() const { return axis_->range().size(); }

void TiPlotAxis::SetTrackingEnabled(bool enabled) { tracking_ = enabled; }

void TiPlotAxis::SetVisible(bool visible) {
  axis_->setVisible(visible);
  // A hidden axis needs no ticks; skipping them saves work at every repaint.
  axis_->setTicks(visible);
  axis_->setTickLabels(visible);
  plot_->RequestReplot();
}

bool TiPlotAxis::Visible() const { return axis_->visible(); }

void TiPlotAxis::Follow(double value) {
  if (!tracking_) return;
  const QCPRange range = axis_->range();
  if (value > range.upper) {
    axis_->setRange(value - range.size(), value);
  } else if (value < range.lower) {
    axis_->setRange(value, value + range.size());
  }
}

// ---- TiPlotAnnotation ----

TiPlotAnnotation::TiPlotAnnotation(TiPlot* plot, QCPItemText* item) : plot_(plot), item_(item) {
  item_->setFont(AnnotationFont());
  item_->setColor(Qt::white);
  item_->setPen(Qt::NoPen);
  item_->setBrush(Qt::NoBrush);
  item_->setSelectable(false);
  item_->position->setType(QCPItemPosition::ptAxisRectRatio);
  Place();
}

void TiPlotAnnotation::SetTextHorzAlignment(TiAlignmentHorizontal alignment) {
  alignment_ = alignment;
  Place();
}

void TiPlotAnnotation::SetX(double percent) {
  x_ = percent;
  Place();
}

void TiPlotAnnotation::SetY(double percent) {
  y_ = percent;
  Place();
}

void TiPlotAnnotation::SetText(const QString& text) {
  item_->setText(text);
  plot_->RequestReplot();
}

QString TiPlotAnnotation::Text() const { return item_->text(); }

void TiPlotAnnotation::Place() {
  // Percentages run from the bottom edge; the item's ratios run from the top.
  item_->position->setCoords(x_ / 100, 1 - y_ / 100);
  Qt::Alignment horizontal = Qt::AlignLeft;
  if (alignment_ == iahCenter) horizontal = Qt::AlignHCenter;
  if (alignment_ == iahRight) horizontal = Qt::AlignRight;
  item_->setPositionAlignment(horizontal | Qt::AlignVCenter);
  item_->setTextAlignment(horizontal);
  item_->setPadding(QMargins(kTextMarginPx, 0, kTextMarginPx, 0));
  plot_->RequestReplot();
}

// ---- TiPlotLimit ----

TiPlotLimit::TiPlotLimit(TiPlot* plot, int index, QCPItemStraightLine* line)
    : plot_(plot), index_(index), line_(line) {
  line_->setAntialiased(false);
  line_->setSelectable(false);
  // Across the whole plot area at the line's Y.
  line_->point1->setTypeX(QCPItemPosition::ptAxisRectRatio);
  line_->point2->setTypeX(QCPItemPosition::ptAxisRectRatio);
  line_->point1->setCoords(0, position_);
  line_->point2->setCoords(1, position_);
  SetColor(Qt::red);
}

void TiPlotLimit::SetLine1Position(double position) {
  if (position == position_) return;
  const double old = position_;
  position_ = position;
  line_->point1->setCoords(0, position_);
  line_->point2->setCoords(1, position_);
  plot_->RequestReplot();
  emit plot_->OnLimitLine1PositionChange(index_, old, position_);
}

void TiPlotLimit::SetColor(const QColor& color) {
  line_->setPen(QPen(color, 1));
  plot_->RequestReplot();
}

QColor TiPlotLimit::Color() const { return line_->pen().color(); }

// ---- TiPlotToolBar ----

void TiPlotToolBar::DoButtonClickSelect() { plot_->SetSelectMode(!plot_->SelectMode()); }

// ---- TiPlot ----

TiPlot::TiPlot(QWidget* parent) : QCustomPlot(parent) {
  // Each paint fills the whole chart with the background first: nothing beneath shows.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setBackground(kBackground);
  // The plot area is as black as the chart: one fill paints both.
  axisRect()->setBackground(Qt::NoBrush);
  axisRect()->setMinimumMargins(
      QMargins(kOuterMarginPx, kOuterMarginPx, kOuterMarginPx, kOuterMarginPx));
  legend->setVisible(false);
  setPlottingHint(QCP::phFastPolylines, true);
  setMouseTracking(true);  // to show the drag cursor over a movable line
  // The opposite axes are never shown.
  for (QCPAxis* axis : {xAxis2, yAxis2}) {
    axis->setVisible(false);
    axis->setTicks(false);
    axis->setTickLabels(false);
    axis->grid()->setVisible(false);
  }
  xAxes_.push_back(std::make_unique<TiPlotAxis>(this, xAxis));
  yAxes_.push_back(std::make_unique<TiPlotAxis>(this, yAxis));
  channels_.push_back(std::make_unique<TiPlotChannel>(this));
  toolBars_.push_back(std::make_unique<TiPlotToolBar>(this));
}

// The chart's own objects (curve, items) are freed by QCustomPlot; the wrappers only refer to them.
TiPlot::~TiPlot() = default;

int TiPlot::AddAnnotation() {
  annotations_.push_back(std::make_unique<TiPlotAnnotation>(this, new QCPItemText(this)));
  return static_cast<int>(annotations_.size()) - 1;
}

int TiPlot::AddLimit() {
  const int index = static_cast<int>(limits_.size());
  limits_.push_back(std::make_unique<TiPlotLimit>(this, index, new QCPItemStraightLine(this)));
  return index;
}

void TiPlot::RequestReplot() {
  fullReplotQueued_ = true;
  QueueReplot();
}

void TiPlot::RequestTraceReplot() { QueueReplot(); }

namespace {

// The charts with a repaint queued, served together by one posted call: every post wakes the
// event loop with a system call of its own, which costs more than the charts' checks.
// GUI thread only.
struct QueuedReplots {
  std::vector<QPointer<TiPlot>> charts;
  bool posted = false;
};

QueuedReplots& Queued() {
  static QueuedReplots queued;
  return queued;
}

}  // namespace

void TiPlot::QueueReplot() {
  if (replotQueued_) return;
  replotQueued_ = true;
  QueuedReplots& queued = Queued();
  queued.charts.emplace_back(this);
  if (queued.posted) return;
  queued.posted = true;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [] {
        QueuedReplots& serving = Queued();
        serving.posted = false;
        // A chart that queues again while these are served goes into a fresh list and post.
        std::vector<QPointer<TiPlot>> charts;
        charts.swap(serving.charts);
        for (const QPointer<TiPlot>& chart : charts) {
          if (chart) chart->ReplotIfChanged();
        }
      },
      Qt::QueuedConnection);
}

void TiPlot::ReplotIfChanged() {
  replotQueued_ = false;
  const bool moved = FollowData();
  const bool changed = channels_[0]->TakeChange();
  if (!fullReplotQueued_ && !moved && !changed) return;
  fullReplotQueued_ = false;
  update();
  emit afterReplot();
}

void TiPlot::paintEvent(QPaintEvent* event) {
  QCPPainter painter(this);
  if (!painter.isActive()) return;
  painter.fillRect(event->rect(), kBackground);
  draw(&painter);
}

bool TiPlot::FollowData() {
  const TiPlotChannel& channel = *channels_[0];
  if (channel.Count() == 0) return false;
  const int last = channel.Count() - 1;
  const QCPRange x = xAxis->range();
  const QCPRange y = yAxis->range();
  xAxes_[0]->Follow(channel.X(last));
  yAxes_[0]->Follow(channel.Y(last));
  return xAxis->range() != x || yAxis->range() != y;
}

int TiPlot::LimitAt(const QPointF& pos) const {
  if (!selectMode_) return -1;
  const QRect area = axisRect()->rect();
  if (pos.x() < area.left() || pos.x() > area.right()) return -1;
  const QCPRange yRange = yAxis->range();
  for (int i = static_cast<int>(limits_.size()) - 1; i >= 0; --i) {
    const TiPlotLimit& limit = *limits_[i];
    if (!limit.UserCanMove() || !yRange.contains(limit.Line1Position())) continue;
    if (std::abs(yAxis->coordToPixel(limit.Line1Position()) - pos.y()) <= kGrabDistancePx) {
      return i;
    }
  }
  return -1;
}

void TiPlot::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    const int hit = LimitAt(event->position());
    if (hit >= 0) {
      dragLimit_ = hit;
      dragOffsetPx_ = event->position().y() - yAxis->coordToPixel(limits_[hit]->Line1Position());
      event->accept();
      return;
    }
  }
  QCustomPlot::mousePressEvent(event);
}

void TiPlot::mouseMoveEvent(QMouseEvent* event) {
  if (dragLimit_ >= 0) {
    // The line stays on the rows of the plot area, where it is drawn and can be grabbed again.
    const QRect area = axisRect()->rect();
    const double y = std::clamp(event->position().y() - dragOffsetPx_,
                                static_cast<double>(area.top()), static_cast<double>(area.bottom()));
    const QCPRange yRange = yAxis->range();
    limits_[dragLimit_]->SetLine1Position(
        std::clamp(yAxis->pixelToCoord(y), yRange.lower, yRange.upper));
    event->accept();
    return;
  }
  setCursor(LimitAt(event->position()) >= 0 ? Qt::SizeVerCursor : Qt::ArrowCursor);
  QCustomPlot::mouseMoveEvent(event);
}

void TiPlot::mouseReleaseEvent(QMouseEvent* event) {
  if (dragLimit_ >= 0 && event->button() == Qt::LeftButton) {
    dragLimit_ = -1;
    event->accept();
    return;
  }
  QCustomPlot::mouseReleaseEvent(event);
}
