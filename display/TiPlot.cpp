#include "TiPlot.h"

TiPlotChannel::TiPlotChannel(TiPlot* plot) : plot_(plot), graph_(plot->addGraph()) {}

int TiPlotChannel::AddXY(double x, double y) {
  graph_->addData(x, y);
  if (ringBufferSize_ > 0 && graph_->dataCount() > ringBufferSize_) {
    graph_->data()->removeBefore(0);
  }
  plot_->RequestReplot();
  return graph_->dataCount() - 1;
}

void TiPlotChannel::SetRingBufferSize(int size) { ringBufferSize_ = size; }
void TiPlotChannel::SetColor(const QColor& color) { graph_->setPen(QPen(color)); }
QColor TiPlotChannel::Color() const { return graph_->pen().color(); }
int TiPlotChannel::Count() const { return graph_->dataCount(); }
double TiPlotChannel::X(int index) const { return graph_->data()->at(index)->key; }
double TiPlotChannel::Y(int index) const { return graph_->data()->at(index)->value; }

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
