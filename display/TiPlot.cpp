#include "TiPlot.h"

TiPlotChannel::TiPlotChannel(TiPlot* plot)
    : plot_(plot), curve_(new QCPCurve(plot->xAxis, plot->yAxis)) {}

int TiPlotChannel::AddXY(double x, double y) {
  curve_->data()->add(QCPCurveData(nextT_, x, y));
  nextT_ += 1;
  if (ringBufferSize_ > 0 && Count() > ringBufferSize_) {
    curve_->data()->removeBefore(nextT_ - ringBufferSize_);
  }
  plot_->RequestReplot();
  return Count() - 1;
}

void TiPlotChannel::SetRingBufferSize(int size) { ringBufferSize_ = size; }
void TiPlotChannel::SetColor(const QColor& color) { curve_->setPen(QPen(color)); }
QColor TiPlotChannel::Color() const { return curve_->pen().color(); }
int TiPlotChannel::Count() const { return curve_->data()->size(); }
double TiPlotChannel::X(int index) const { return curve_->data()->at(index)->key; }
double TiPlotChannel::Y(int index) const { return curve_->data()->at(index)->value; }

TiPlot::TiPlot(QWidget* parent) : QCustomPlot(parent), channel_(new TiPlotChannel(this)) {
  setBackground(Qt::black);
}

TiPlot::~TiPlot() { delete channel_; }

TiPlotChannel* TiPlot::Channel(int index) { return index == 0 ? channel_ : nullptr; }

void TiPlot::RequestReplot() {
  if (replotQueued_) return;
  replotQueued_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        replotQueued_ = false;
        replot();
      },
      Qt::QueuedConnection);
}
