#pragma once
// A strip chart over QCustomPlot offering just what the program's charts use.
// GUI thread only.
#include <QColor>
#include <QString>
#include <qcustomplot.h>

class TiPlot;

class TiPlotChannel {
 public:
  explicit TiPlotChannel(TiPlot* plot);
  // Appends one point; the chart repaints once, queued, however many points arrive.
  int AddXY(double x, double y);
  void SetRingBufferSize(int size);
  int RingBufferSize() const { return ringBufferSize_; }
  void SetColor(const QColor& color);
  QColor Color() const;
  int Count() const;
  double X(int index) const;
  double Y(int index) const;

 private:
  TiPlot* plot_;
  // A curve keeps points in the order they came (its sort key is a running count), so the
  // ring drops the oldest points even though X starts again at 0 with every frame.
  QCPCurve* curve_;
  double nextT_ = 0;
  int ringBufferSize_ = 0;
};

class TiPlot : public QCustomPlot {
  Q_OBJECT
 public:
  explicit TiPlot(QWidget* parent = nullptr);
  ~TiPlot() override;

  TiPlotChannel* Channel(int index);
  // Repaint once, on the next turn of the event loop.
  void RequestReplot();

 signals:
  void OnLimitLine1PositionChange(int Index, double OldValue, double NewValue);

 private:
  TiPlotChannel* channel_;
  bool replotQueued_ = false;
};
