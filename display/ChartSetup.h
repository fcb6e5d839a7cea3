#pragma once
#include <QColor>

class TiPlot;

// Gives one chart its fixed ranges, trace colour, ring buffer, readout and limit line.
void SetUpChart(TiPlot* plot, const QColor& traceColor);

// The three charts, top to bottom, each with its trace colour.
void SetUpCharts(TiPlot* iPlot1, TiPlot* iPlot2, TiPlot* iPlot3);

// The readout of a chart's limit line: its position as text in the chart.
void ShowLimitReadout(TiPlot* plot, double NewValue);
