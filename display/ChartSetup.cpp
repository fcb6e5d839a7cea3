// SPDX-License-Identifier: GPL-3.0-or-later
#include "ChartSetup.h"

#include <QApplication>
#include <QPalette>

#include "NumberFormat.h"
#include "TiPlot.h"

void SetUpChart(TiPlot* plot, const QColor& traceColor) {
  plot->XAxis(0)->SetSpan(20);
  plot->Channel(0)->SetRingBufferSize(2048);
  plot->Channel(0)->SetColor(traceColor);
  plot->XAxis(0)->SetTrackingEnabled(false);
  plot->YAxis(0)->SetTrackingEnabled(false);
  plot->YAxis(0)->SetVisible(false);
  plot->YAxis(0)->SetMin(-10);
  plot->YAxis(0)->SetSpan(20);

  plot->AddAnnotation();
  TiPlotAnnotation* readout = plot->Annotation(0);
  readout->SetStyle(ipasText);
  readout->SetPenColor(Qt::yellow);
  readout->SetTextHorzAlignment(iahRight);
  readout->SetX(100);
  readout->SetY(88);
  readout->SetText("2.50");

  // The readout exists before the limit: moving the new limit from its start to 2.5 raises the
  // position change, and the chart's handler writes the readout in the user's format.
  plot->AddLimit();
  TiPlotLimit* limit = plot->Limit(0);
  limit->SetLine1Position(2.5);
  limit->SetStyle(iplsLineY);
  limit->SetColor(Qt::yellow);
  limit->SetUserCanMove(true);

  // Select mode is what lets the user drag the limit line.
  plot->ToolBar(0)->DoButtonClickSelect();
}

QColor ScrollBarColor() {
  // The desktop draws scroll-bar grooves in the mid tone; one near black would hide the trace.
  const QColor mid = QApplication::palette().color(QPalette::Active, QPalette::Mid);
  return mid.lightness() >= 64 ? mid : QColor(200, 200, 200);
}

void SetUpCharts(TiPlot* iPlot1, TiPlot* iPlot2, TiPlot* iPlot3) {
  SetUpChart(iPlot1, Qt::red);
  SetUpChart(iPlot2, ScrollBarColor());
  SetUpChart(iPlot3, QColor(0, 255, 0));  // lime: full green
}

void ShowLimitReadout(TiPlot* plot, double NewValue) {
  plot->Annotation(0)->SetText(
      QString::fromStdString(FloatToStrF(NewValue, TFloatFormat::ffNumber, 5, 2)));
}
