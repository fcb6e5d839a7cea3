#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""examples/events_client.py places each event of a recording's events file on the plot."""
import csv
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
import events_client  # noqa: E402

ROWS = """scan,time_s,source,kind,level,value,label
10,1.0,limit1,rising,2.5,2.53,
20,1.1,limit1,falling,2.5,2.47,
30,1.2,limit2,level,-1.25,0,
40,1.3,mark,mark,,0.7,dose
"""


class EventPoints(unittest.TestCase):
    def test_crossings_on_their_sample_and_level_changes_on_their_level(self):
        events = list(csv.DictReader(io.StringIO(ROWS)))
        self.assertEqual(events_client.event_points(events), {
            "rising": ([10], [2.53]),
            "falling": ([20], [2.47]),
            "level": ([30], [-1.25]),
        })


if __name__ == "__main__":
    unittest.main()
