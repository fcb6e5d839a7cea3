// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QColor>

class TiPlot;

// Gives one chart its fixed ranges, trace colour, ring buffer, readout and limit line.
void SetUpChart(TiPlot* plot, const QColor& traceColor);

// The trace colour of the middle chart: the desktop's scroll-bar colour, never black.
QColor ScrollBarColor();

// The three charts, top to bottom, each with its trace colour: red, scroll-bar colour, lime.
void SetUpCharts(TiPlot* iPlot1, TiPlot* iPlot2, TiPlot* iPlot3);

// The readout of a chart's limit line: its position as text in the chart, rounded to 5
// significant digits and written with 2 decimals in the user's number format.
void ShowLimitReadout(TiPlot* plot, double NewValue);
