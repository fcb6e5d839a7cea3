// SPDX-License-Identifier: GPL-3.0-or-later
// The window on the demo board, Run for the given seconds, then the process's CPU time.
//   bench_record_host SECONDS [RECORD_PATH]
// Prints on standard error when done: the process's CPU seconds, the recording writer
// thread's CPU seconds (read just before Stop), and the frames of the run (30 per update line).
#include <sys/resource.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

#include "DriverLoader.h"
#include "TForm1.h"

namespace {

// CPU seconds of this process's thread named `name`, from /proc; 0 when there is none.
double ThreadCpu(const std::string& name) {
  double total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* e = readdir(tasks)) {
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(dir + "/stat"), stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) stime = std::stoul(field);
    }
    total += double(utime + stime) / double(sysconf(_SC_CLK_TCK));
  }
  closedir(tasks);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int seconds = std::atoi(argv[1]);
  QApplication app(argc, argv);
  DriverLoader driver(KX_DEMO_LIBRARY);
  if (!driver.Loaded()) return 3;
  TForm1 form(driver.Api(), 0);
  if (argc > 2) form.RunSession().RecordTo(argv[2]);
  form.show();
  form.Button1->click();
  double writerCpu = 0;
  QTimer::singleShot(seconds * 1000, [&] {
    writerCpu = ThreadCpu("kx-recorder");
    form.Button2->click();
    QTimer::singleShot(1500, [&] { QApplication::quit(); });
  });
  QApplication::exec();
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  const double cpu = double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                     1e-6 * double(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  const int updates = static_cast<int>(form.Memo1->toPlainText().count("Update Interval: "));
  std::fprintf(stderr, "%.3f %.3f %d\n", cpu, writerCpu, updates * 30);
  return 0;
}
