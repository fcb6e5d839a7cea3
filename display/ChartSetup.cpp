#include "ChartSetup.h"

#include "TiPlot.h"

void SetUpChart(TiPlot* plot, const QColor& traceColor) {
  plot->Channel(0)->SetRingBufferSize(2048);
  plot->Channel(0)->SetColor(traceColor);
}

void SetUpCharts(TiPlot* iPlot1, TiPlot* iPlot2, TiPlot* iPlot3) {
  SetUpChart(iPlot1, Qt::red);
  SetUpChart(iPlot2, Qt::gray);
  SetUpChart(iPlot3, Qt::green);
}

void ShowLimitReadout(TiPlot*, double) {}
