// SPDX-License-Identifier: GPL-3.0-or-later
// Test entry for suites that need a Qt application: widgets run on the offscreen platform
// unless the environment names another (the real-window suites start Xvfb and say xcb).
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
